/*
 * Builds a small certificate chain in memory with OpenSSL: a self-signed authority first, then a
 * server certificate signed with the authority's key. Each is filled in, given its extensions and
 * signed last, then exported as PEM. Only the authority's certificate is written to disk, and its
 * private key is dropped on return, so no further certificates can be signed by it. The OpenSSL
 * objects sit in owning pointers, so a failed check can throw without leaking them.
 */
#include "support/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace vesk::test {
namespace {

// One deleter for all the OpenSSL types here; the pointer's type picks the overload.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// The value uses OpenSSL's extension configuration syntax. The issuer supplies the key identifier
// that an authority key identifier refers to. X509_add_ext stores a copy, so the local extension
// is still freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

// Returns an unsigned certificate without an issuer; the caller must set the issuer, add
// extensions and then sign.
Cert new_cert(EVP_PKEY* key, const char* common_name, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "certificate");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    return cert;
}

template <class Write>
std::string to_pem(Write write) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // The BIO keeps ownership of the data, so it is copied into the string before the BIO is
    // freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& dns_names,
                                        const std::vector<std::string>& ip_addresses) {
    // Lives across calls so that each certificate gets its own number: 1 and 2 in the first call,
    // 3 and 4 in the next.
    static long serial = 1;
    Key ca_key = new_key();
    Cert ca = new_cert(ca_key.get(), "Falandro Test CA", serial++);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be added before the server certificate is built, whose authority key identifier is
    // taken from it.
    add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so nothing may be added after this.
    check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "sign CA");

    Key server_key = new_key();
    Cert server =
        new_cert(server_key.get(), dns_names.empty() ? "test server" : dns_names.front().c_str(), serial++);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& n : dns_names) {
        san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
    }
    for (const auto& ip : ip_addresses) {
        san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    }
    if (!san.empty()) {
        add_ext(server.get(), ca.get(), NID_subject_alt_name, san);
    }
    check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "sign server");

    TestCertificates out;
    out.ca_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    out.server_cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
    out.server_key_pem = to_pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    std::filesystem::create_directories(dir);
    out.ca_file = dir / "ca.pem";
    // The temporary stream closes at the end of the statement, so the file is written out before
    // the path is returned.
    std::ofstream(out.ca_file, std::ios::binary) << out.ca_pem;
    return out;
}

}  // namespace vesk::test
