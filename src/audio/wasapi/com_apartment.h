#pragma once

#include <objbase.h>

namespace vesk::audio::wasapi {

// COM for the calling thread, multithreaded, for as long as the object lives. A thread that already
// joined a single-threaded apartment (a UI thread listing devices) keeps it: the calls work there too.
class ComApartment {
  public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
    HRESULT result() const { return result_; }

  private:
    HRESULT result_;
};

}  // namespace vesk::audio::wasapi
