/*
 * Implements the incremental hash on an OpenSSL digest context, kept behind Impl so that the
 * header needs no OpenSSL types.
 */
#include "common/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace vesk {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(impl_->ctx);
        throw std::runtime_error("SHA-256 indisponível no OpenSSL");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(impl_->ctx, out.data(), &length);
    return out;
}

}  // namespace vesk
