#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vesk::test {

// A message bus daemon of the test's own, standing in for the system bus: services a test registers
// there are seen by nothing else on the machine.
class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // False when dbus-daemon could not be started or did not answer within 5 s.
    bool ok() const { return ok_; }
    const std::string& address() const { return address_; }

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
    bool ok_ = false;
};

}  // namespace vesk::test
