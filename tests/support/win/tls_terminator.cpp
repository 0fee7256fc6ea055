#include "support/win/tls_terminator.h"

#include <windows.h>

#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace vesk::test {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

// The host's files through Wine's drive for the root of the file system.
std::wstring host_path(const std::string& unix_path) {
    std::wstring out = L"Z:";
    for (const char c : unix_path) {
        out += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    }
    return out;
}

std::vector<unsigned char> read_file(const std::string& unix_path) {
    std::ifstream in(std::filesystem::path(host_path(unix_path)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An RSA authority (what every TLS stack verifies) and a "localhost" certificate it signed.
constexpr const char* kMakeCertificates = R"(set -e
cd "$1"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=falandro-test-ca \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile ext.cnf 2>/dev/null
openssl x509 -in ca.pem -outform der -out ca.der
)";

// socat in the background, its process id in a file so that it can be stopped by that id; it also stops
// by itself after two minutes, should the test die first. Its output goes nowhere: holding the test's own
// would keep ctest waiting for it.
constexpr const char* kStartRelay = R"(cd "$1"
echo $$ > relay.pid
exec timeout 120 socat OPENSSL-LISTEN:"$2",bind=127.0.0.1,reuseaddr,fork,cert=server.pem,key=server.key,verify=0 \
  TCP:127.0.0.1:"$3" </dev/null >/dev/null 2>&1
)";

}  // namespace

bool run_host_program(const std::vector<std::string>& argv, bool wait) {
    using Spawn = LONG(__cdecl*)(char* const*, int);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto spawn =
        ntdll == nullptr
            ? nullptr
            : reinterpret_cast<Spawn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "__wine_unix_spawnvp")));
    if (spawn == nullptr) {
        return false;
    }
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& arg : copies) {
        pointers.push_back(arg.data());
    }
    pointers.push_back(nullptr);
    return spawn(pointers.data(), wait ? 1 : 0) == 0;
}

TlsTerminator::TlsTerminator(std::uint16_t target_port) {
    static std::atomic<int> serial{0};
    dir_ = "/tmp/vesk-tls-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(serial++);
    if (!run_host_program({"/bin/mkdir", "-p", dir_}, true)) {
        why_not_ = "the host's programs cannot be run (not Wine)";
        return;
    }
    if (!run_host_program({"/bin/sh", "-c", kMakeCertificates, "sh", dir_}, true)) {
        why_not_ = "openssl failed";
        return;
    }
    authority_ = read_file(dir_ + "/ca.der");
    if (authority_.empty()) {
        why_not_ = "openssl made no certificate";
        return;
    }
    port_ = free_port();
    if (!run_host_program(
            {"/bin/sh", "-c", kStartRelay, "sh", dir_, std::to_string(port_), std::to_string(target_port)},
            false)) {
        why_not_ = "socat did not start";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            why_not_ = "socat is not listening (is it installed?)";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TlsTerminator::~TlsTerminator() {
    if (dir_.empty()) {
        return;
    }
    run_host_program(
        {"/bin/sh", "-c", R"sh(test -f "$1/relay.pid" && kill "$(cat "$1/relay.pid")"; rm -rf "$1")sh", "sh",
         dir_},
        true);
}

TrustedRoot::TrustedRoot(const std::vector<unsigned char>& der) {
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return;
    }
    PCCERT_CONTEXT added = nullptr;
    if (CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
        context_ = added;
        // The kept context holds the store open, and a registry store reaches the registry (where every
        // later chain check reads it) only when it closes or commits.
        CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    CertCloseStore(store, 0);
}

TrustedRoot::~TrustedRoot() {
    if (context_ != nullptr) {
        // Deleting frees the context too.
        CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(context_));
    }
}

}  // namespace vesk::test
