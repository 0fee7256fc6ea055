/*
 * Exercises the update path against a local test server: reading version numbers, fetching the
 * manifest, naming the installer's file, and downloading it with a hash check. Failures come back
 * as Portuguese texts inside the result, which the tests compare in full or by their fixed
 * beginning. Download tests share a fixture with a temporary folder, a service and a list of
 * progress reports. The last test joins the steps over TLS, passing the manifest's own fields to
 * the download.
 */
#include "app/update/update.h"

#include <gtest/gtest.h>

#include "common/sha256.h"
#include "support/case_name.h"
#include "support/fake_account_service.h"
#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace vesk::app {
namespace {

using namespace std::chrono_literals;
using test::FakeAccountService;
using test::TempDir;

struct VersionCase {
    const char* text;
    // Empty when the text must not be read as a version.
    std::optional<AppVersion> expected;
};

class VersionParsing : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionParsing, ReadsThreeNumbersOrNothing) {
    const auto parsed = parse_version(GetParam().text);
    // The quotes make empty and padded texts visible in a failure message.
    EXPECT_EQ(parsed, GetParam().expected) << '"' << GetParam().text << '"';
}

// Small v's and spaces in front are dropped, missing parts count as zero, and anything from a "-"
// or "+" on is ignored, so "vv1.2" reads as 1.2.0. A capital V, an empty part or a fourth part
// makes the whole text invalid. 18446744073709551615 is the largest unsigned 64-bit number; one
// more is refused instead of wrapping round to 0.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionParsing,
    ::testing::Values(VersionCase{"0.1.0", AppVersion{0, 1, 0}}, VersionCase{"v0.1.0", AppVersion{0, 1, 0}},
                      VersionCase{"vv1.2", AppVersion{1, 2, 0}}, VersionCase{" 0.2 ", AppVersion{0, 2, 0}},
                      VersionCase{"1", AppVersion{1, 0, 0}}, VersionCase{"1.2.3-beta", AppVersion{1, 2, 3}},
                      VersionCase{"1.2.3+build.7", AppVersion{1, 2, 3}},
                      VersionCase{"18446744073709551615.0.1", AppVersion{18446744073709551615ull, 0, 1}},
                      VersionCase{"latest", std::nullopt}, VersionCase{"1.2.3.4", std::nullopt},
                      VersionCase{"1..2", std::nullopt}, VersionCase{"", std::nullopt},
                      VersionCase{"1.", std::nullopt}, VersionCase{"V1.0", std::nullopt},
                      VersionCase{"1.x", std::nullopt}, VersionCase{"18446744073709551616", std::nullopt}),
    [](const auto& param_info) { return test::case_name(param_info.param.text, param_info.index); });

struct CheckCase {
    const char* published;
    bool newer;
};

class UpdateCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpdateCheck, NewerOnlyWhenThePublishedVersionIsGreater) {
    FakeAccountService service;
    // The hash is sent with a space on either side, which the trimmed comparison below relies on.
    service.on("GET /v1/app/version",
               FakeAccountService::json(
                   200, std::string(R"({"version":")") + GetParam().published +
                            R"(","notes_url":"https://n","download_url":"https://d","sha256":" )" +
                            std::string(64, 'a') + R"( "})"));
    const auto result = check_for_update(service.base());
    // The result has two layers: the outer one fails when the check itself failed, while the inner
    // one is merely empty when there is nothing newer. An unreadable published version such as
    // "latest" belongs to the second kind, not to the errors.
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->has_value(), GetParam().newer);
    if (*result) {
        EXPECT_EQ((*result)->version, GetParam().published);
        EXPECT_EQ((*result)->sha256, std::string(64, 'a'));  // trimmed
        EXPECT_EQ((*result)->notes_url, "https://n");
    }
    // One check makes exactly one request, and the query has to name both platform and channel in
    // this order.
    const auto requests = service.requests_to("/v1/app/version");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "platform=linux&channel=stable");
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateCheck,
                         ::testing::Values(CheckCase{"0.1.0", false}, CheckCase{"v0.1.0", false},
                                           CheckCase{"0.1.1", true}, CheckCase{"0.2", true},
                                           CheckCase{"1", true}, CheckCase{"latest", false},
                                           CheckCase{"0.0.9", false}, CheckCase{"1.2.3-beta", true}),
                         [](const auto& param_info) {
                             return test::case_name(param_info.param.published, param_info.index);
                         });

struct ManifestErrorCase {
    const char* name;
    int status;
    const char* body;
    const char* error_prefix;
};

class ManifestErrors : public ::testing::TestWithParam<ManifestErrorCase> {};

TEST_P(ManifestErrors, EndAsOneText) {
    FakeAccountService service;
    service.on("GET /v1/app/version", FakeAccountService::json(GetParam().status, GetParam().body));
    const auto result = check_for_update(service.base());
    ASSERT_FALSE(result);
    // Only the beginning is compared, because some texts go on with a detail, such as what follows
    // "resposta inválida: ".
    EXPECT_TRUE(result.error().starts_with(GetParam().error_prefix)) << result.error();
}

// A manifest is a few short fields: a server that sends more is not read to the end.
const std::string kHugeManifest = R"({"version":"0.2.0","download_url":"https://d","sha256":")" +
                                  std::string(64, 'a') + R"(","notes":")" + std::string(70'000, 'x') + "\"}";

// A missing field, one of the wrong type, one that is blank after trimming and a body that is no
// object all end in the same text. The huge manifest has valid required fields, so only its 70,000
// bytes of notes, over the limit of 65,536, can make it fail. Cases keep bare pointers, which is
// why that body is a namespace-level string that lives as long as the tests.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestErrors,
    ::testing::Values(ManifestErrorCase{"no_hash", 200, R"({"version":"0.2.0","download_url":"https://d"})",
                                        "manifesto sem versão, link ou hash"},
                      ManifestErrorCase{"hash_not_a_string", 200,
                                        R"({"version":"0.2.0","download_url":"https://d","sha256":5})",
                                        "manifesto sem versão, link ou hash"},
                      ManifestErrorCase{"blank_hash", 200,
                                        R"({"version":"0.2.0","download_url":"https://d","sha256":"  "})",
                                        "manifesto sem versão, link ou hash"},
                      ManifestErrorCase{"no_version", 200, R"({"download_url":"https://d","sha256":"ab"})",
                                        "manifesto sem versão, link ou hash"},
                      ManifestErrorCase{"array", 200, "[1,2]", "manifesto sem versão, link ou hash"},
                      ManifestErrorCase{"not_json", 200, "<html>", "resposta inválida: "},
                      ManifestErrorCase{"server_error", 503, "{}", "servidor respondeu 503"},
                      ManifestErrorCase{"unauthorized", 401, "{}", "servidor respondeu 401"},
                      ManifestErrorCase{"too_large", 200, kHugeManifest.c_str(),
                                        "sem resposta do servidor: resposta maior que 65536 bytes"}),
    vesk::test::name_field);

TEST(UpdateCheckTransport, NoServerAndAStallAreNoAnswer) {
    // Nothing is expected to listen on port 1 of this machine, so the connection is refused at
    // once.
    const auto refused = check_for_update("http://127.0.0.1:1");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("sem resposta do servidor: ")) << refused.error();

    FakeAccountService service;
    service.on("GET /v1/app/version", [](const FakeAccountService::Request&, test::HttpTestServer& server) {
        // The stall is far longer than the 300 ms allowed below, so the timeout must end the check
        // before the reply is sent.
        server.stall(5s);
        return FakeAccountService::json(200, "{}");
    });
    UpdateSettings quick;
    quick.manifest_timeout = 300ms;
    const auto stalled = check_for_update(service.base(), quick);
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("sem resposta do servidor: ")) << stalled.error();
}

// The version becomes part of a path, so this is stricter than parse_version: " 0.2 " parses
// there, yet " 1.0" is refused here. An accepted text goes into the name unchanged, with its "v"
// and suffix.
TEST(UpdateTarget, OnlyPlainVersionsNameTheFile) {
    const std::filesystem::path folder = "/u/updates";
    EXPECT_EQ(update_target(folder, "0.2.0"), folder / "falandro-0.2.0.deb");
    EXPECT_EQ(update_target(folder, "v1.2.3-beta+7"), folder / "falandro-v1.2.3-beta+7.deb");
    for (const char* bad : {"../x", "1.0/..", "", "..", "1.0 ", " 1.0", "1.0\n", "1.0\\x", "0.2.0é", "latest",
                            "1.2.3.4", "~1.0", "1.0%2f..", "/etc/passwd"}) {
        const auto target = update_target(folder, bad);
        ASSERT_FALSE(target) << '"' << bad << '"';
        EXPECT_EQ(target.error(), "versão inválida");
    }
}

// Uses the program's own Sha256, so the download tests prove that both sides agree, not that the
// algorithm is right.
std::string hex_of(const std::string& data) {
    Sha256 hash;
    hash.update(data);
    return hash.finish_hex();
}

std::string upper(std::string text) {
    for (char& c : text) {
        // toupper is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes; hence the cast first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Members are initialised in the order they are declared, and folder needs dir just as target and
// partial need folder, so the order matters. The folder is not created here: tests of early
// refusals check that it still does not exist.
class UpdateDownload : public ::testing::Test {
  protected:
    std::vector<float> progress;
    ProgressSink sink = [this](float p) { progress.push_back(p); };
    TempDir dir;
    std::filesystem::path folder = dir / "Falandro/updates";
    std::filesystem::path target = folder / "falandro-0.2.0.deb";
    std::filesystem::path partial = folder / "falandro-0.2.0.part";
    FakeAccountService service;

    // Sets up the download route and returns the whole body, so that the caller can hash it or
    // compare the file with it. Without send_length the client cannot know the total, and so has
    // no percentage to report.
    std::string serve(std::vector<std::string> chunks, bool send_length) {
        FakeAccountService::Reply reply;
        reply.content_type = "application/vnd.debian.binary-package";
        reply.chunks = std::move(chunks);
        reply.send_length = send_length;
        reply.chunk_delay = 1ms;
        std::string whole;
        // Reads reply.chunks because the parameter was moved from above.
        for (const auto& c : reply.chunks) {
            whole += c;
        }
        service.on("GET /download", reply);
        return whole;
    }
    std::string url() const { return service.base() + "/download"; }
};

// The body is 150,000 bytes, so each chunk is worth about 0.67 points. Reporting at every chunk
// would break the two-point gap checked at the end.
TEST_F(UpdateDownload, ManyChunksWithALengthReportEveryTwoPointsAndVerify) {
    std::vector<std::string> chunks;
    for (int i = 0; i < 150; ++i) {
        chunks.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
    }
    const std::string body = serve(chunks, true);
    // The published hash is given in capitals, so the comparison has to ignore letter case.
    const auto result = run_update_download(url(), upper(hex_of(body)), "0.2.0", sink, folder);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, target);
    EXPECT_EQ(test::read_text(target), body);
    EXPECT_FALSE(std::filesystem::exists(partial));
    // Whatever way the chunks arrive, reports rise by two points at least; the last one is within two points
    // of the end (a final 100 only one point above the previous report is not sent: the run loop adds it).
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.back(), 98.0f);
    EXPECT_LE(progress.back(), 100.0f);
    for (std::size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1] + 2.0f);
    }
}

TEST_F(UpdateDownload, OneChunkReportsOneHundredOnce) {
    const std::string body = serve({"conteudo do pacote"}, true);
    ASSERT_TRUE(run_update_download(url(), hex_of(body), "0.2.0", sink, folder));
    EXPECT_EQ(progress, std::vector<float>{100.0f});
}

TEST_F(UpdateDownload, WithoutALengthThereIsNoProgressButTheFileIsVerified) {
    const std::string body = serve({"parte 1;", "parte 2;", "parte 3"}, false);
    const auto result = run_update_download(url(), hex_of(body), "0.2.0", sink, folder);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::read_text(target), body);
    EXPECT_TRUE(progress.empty());
}

TEST_F(UpdateDownload, AWrongHashNeverReachesTheTargetName) {
    // An installer from an earlier download is already there. It has to survive a failed one, so
    // the data may take the target name only after its hash matched.
    test::write_text(target, "versão anterior");
    const std::string body = serve({"abc", "def"}, true);
    // Hashing other data gives a well-formed hash, so the failure comes from the comparison after
    // the download and not from the format check before it.
    const auto result = run_update_download(url(), hex_of(body + "x"), "0.2.0", sink, folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "o arquivo baixado não confere com o hash publicado");
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(test::read_text(target), "versão anterior");
}

// The hash's form and the version are checked before anything is sent or created. The first hash
// is one digit short; the second has the right length but ends in "g", which is no hex digit.
TEST_F(UpdateDownload, RefusalsBeforeAnyRequest) {
    serve({"x"}, true);
    const auto short_hash = run_update_download(url(), std::string(63, 'a'), "0.2.0", sink, folder);
    EXPECT_EQ(short_hash.error(), "hash publicado inválido");
    const auto not_hex = run_update_download(url(), std::string(63, 'a') + "g", "0.2.0", sink, folder);
    EXPECT_EQ(not_hex.error(), "hash publicado inválido");
    const auto escape = run_update_download(url(), std::string(64, 'a'), "../../x", sink, folder);
    EXPECT_EQ(escape.error(), "versão inválida");
    EXPECT_TRUE(service.requests_to("/download").empty());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The installer comes over https; plain http only from this machine (tests, a local mirror), whatever the
// letter case of the scheme.
TEST_F(UpdateDownload, PlainHttpOnlyFromThisMachine) {
    const std::string body = serve({"pacote"}, true);
    for (const std::string refused :
         {"http://example.com/download", "ftp://127.0.0.1/download", "file:///etc/passwd",
          "http://127.0.0.1@example.com/download", "http://127.0.0.1.example.com/download", "download"}) {
        const auto result = run_update_download(refused, hex_of(body), "0.2.0", sink, folder);
        ASSERT_FALSE(result) << refused;
        EXPECT_EQ(result.error(), "endereço do download recusado: só https (http só neste computador)");
    }
    EXPECT_TRUE(service.requests_to("/download").empty());
    EXPECT_FALSE(std::filesystem::exists(folder));

    ASSERT_TRUE(url().starts_with("http://"));
    const auto upper_case =
        run_update_download("HTTP://" + url().substr(7), hex_of(body), "0.2.0", sink, folder);
    ASSERT_TRUE(upper_case) << upper_case.error();
    EXPECT_EQ(test::read_text(target), body);
}

TEST_F(UpdateDownload, AnErrorStatusCreatesNoFile) {
    service.on("GET /download", FakeAccountService::json(401, R"({"error":"unauthorized"})"));
    // The hash is made up but well formed, as a malformed one would be refused before the server
    // could answer 401.
    const auto result = run_update_download(url(), std::string(64, 'a'), "0.2.0", sink, folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "download respondeu 401");
    EXPECT_FALSE(std::filesystem::exists(partial));
}

// The first chunk arrives and the second is due after 3 s, past the 1 s timeout. Unlike after a
// wrong hash, the partial file stays, but nothing appears under the target name.
TEST_F(UpdateDownload, AStallMidBodyLeavesThePartialFile) {
    service.on("GET /download", [](const FakeAccountService::Request&, test::HttpTestServer&) {
        FakeAccountService::Reply reply;
        reply.chunks = {"primeira parte", "nunca chega"};
        reply.chunk_delay = 3s;
        return reply;
    });
    UpdateSettings quick;
    quick.download_timeout = 1s;
    const auto result = run_update_download(url(), std::string(64, 'a'), "0.2.0", sink, folder, quick);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("download interrompido: ")) << result.error();
    EXPECT_TRUE(std::filesystem::exists(partial));
    EXPECT_FALSE(std::filesystem::exists(target));
}

// A server that cannot be reached gives "download falhou", while a body cut off midway gives
// "download interrompido".
TEST_F(UpdateDownload, NoServerIsAFailedDownload) {
    const auto result =
        run_update_download("http://127.0.0.1:1/x", std::string(64, 'a'), "0.2.0", sink, folder);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("download falhou: ")) << result.error();
}

TEST(UpdateOverTls, CheckAndDownloadTrustTheTestAuthority) {
    TempDir dir;
    const auto certs = test::make_test_certificates(dir.path());
    // Both the check and the download need this authority, so the trust has to stay in scope until
    // the end of the test.
    const test::ScopedCertFile trust(certs.ca_file);
    test::HttpTestServer::Options tls;
    tls.cert_pem = certs.server_cert_pem;
    tls.key_pem = certs.server_key_pem;
    FakeAccountService service(tls);
    const std::string body = "pacote verificado";
    service.on("GET /download", FakeAccountService::json(200, body));
    // Registered once the service is running, because the manifest has to carry the service's own
    // base address in download_url.
    service.on("GET /v1/app/version",
               FakeAccountService::json(200, R"({"version":"0.3.0","download_url":")" + service.base() +
                                                 R"(/download","sha256":")" + hex_of(body) + R"("})"));
    const auto check = check_for_update(service.base());
    // Both layers must hold before the double dereference below. The message tells a failed check
    // from one that found nothing newer, shown as "current".
    ASSERT_TRUE(check && *check) << (check ? "current" : check.error());
    const auto& manifest = **check;
    // The sink is null here: a download has to work when nobody wants its progress.
    const auto file = run_update_download(manifest.download_url, manifest.sha256, manifest.version, nullptr,
                                          dir / "updates");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->filename(), "falandro-0.3.0.deb");
    EXPECT_EQ(test::read_text(*file), body);
}

}  // namespace
}  // namespace vesk::app
