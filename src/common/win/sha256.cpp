#include "common/sha256.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

namespace vesk {

namespace {

// Opened once and kept: a provider is costly to open and safe to share between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE h = nullptr;
        return BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))
                   ? h
                   : nullptr;
    }();
    return provider;
}

}  // namespace

struct Sha256::Impl {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
        throw std::runtime_error("SHA-256 indisponível no BCrypt");
    }
}

Sha256::~Sha256() {
    ::BCryptDestroyHash(impl_->hash);
}

void Sha256::update(std::string_view bytes) {
    // BCrypt takes at most 4 GiB a call.
    while (!bytes.empty()) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), chunk, 0);
        bytes.remove_prefix(chunk);
    }
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    ::BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0);
    return out;
}

}  // namespace vesk
