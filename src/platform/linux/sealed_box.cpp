#include "platform/linux/sealed_box.h"

#include <openssl/evp.h>

#include <memory>

#include "common/secure_random.h"

namespace vesk::platform {
namespace {

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytes(std::string& s) {
    return reinterpret_cast<unsigned char*>(s.data());
}

std::string header() {
    std::string h(kSealMagic);
    h += static_cast<char>(kSealVersion);
    return h;
}

}  // namespace

std::optional<std::string> seal(std::string_view plain, const SealKey& key) {
    const auto nonce = secure_random_bytes(kSealNonceBytes);
    std::string out = header();
    const std::size_t aad_size = out.size();
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    const std::size_t text_at = out.size();
    out.resize(text_at + plain.size() + kSealTagBytes);

    Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(out), static_cast<int>(aad_size)) != 1) {
        return std::nullopt;
    }
    int written = 0;
    if (!plain.empty() && EVP_EncryptUpdate(ctx.get(), bytes(out) + text_at, &written, bytes(plain),
                                            static_cast<int>(plain.size())) != 1) {
        return std::nullopt;
    }
    int final_bytes = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + text_at + written, &final_bytes) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                            bytes(out) + text_at + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> open_sealed(std::string_view sealed, const SealKey& key) {
    const std::string head = header();
    if (sealed.size() < kSealOverhead || sealed.substr(0, head.size()) != head) {
        return std::nullopt;
    }
    const auto nonce = sealed.substr(head.size(), kSealNonceBytes);
    const auto text = sealed.substr(head.size() + kSealNonceBytes, sealed.size() - kSealOverhead);
    std::string tag(sealed.substr(sealed.size() - kSealTagBytes));
    std::string plain(text.size(), '\0');

    Cipher ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kSealNonceBytes), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes(nonce)) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(std::string_view(head)),
                          static_cast<int>(head.size())) != 1) {
        return std::nullopt;
    }
    int written = 0;
    if (!text.empty() && EVP_DecryptUpdate(ctx.get(), bytes(plain), &written, bytes(text),
                                           static_cast<int>(text.size())) != 1) {
        return std::nullopt;
    }
    int final_bytes = 0;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), bytes(tag)) !=
            1 ||
        EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + written, &final_bytes) != 1) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace vesk::platform
