// The signed manifest: Verify's checks in their order, every version form, and signatures
// cross-checked with the openssl command line (an implementation we did not write).
#include "release/release.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>

#include "build_config.hpp"
#include "lab/release.hpp"
#ifdef OPENSSL_CLI
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#endif

namespace parlox::release {
namespace {

using lab::base64;
using lab::SigningKey;

// Signatures cover these exact bytes, so even a change of spacing makes a different manifest.
const std::string kManifest =
    R"({"version":"1.4.2","published_at":"2026-12-01T12:00:00Z","artifacts":{"windows-amd64-app":)"
    R"({"url":"https://releases.example.com/app-1.4.2.exe","sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size":1234}}})";

// Both fields are base64, but the signature is made over the manifest's raw bytes and not over its
// base64 text. A signature over the encoded text is refused in ChecksRunInTheStatedOrder.
Signed sign(const SigningKey& key, const std::string& manifest) {
  return Signed{base64(manifest), base64(key.sign(manifest))};
}

TEST(Verify, GivesTheManifestOfAGoodSignature) {
  const SigningKey key = SigningKey::generate();
  auto manifest = sign(key, kManifest).verify(key.public_key());
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->version, "1.4.2");
  EXPECT_EQ(manifest->published_at.format(), "2026-12-01T12:00:00Z");
  ASSERT_EQ(manifest->artifacts.size(), 1u);
  const Artifact& app = manifest->artifacts.at("windows-amd64-app");
  EXPECT_EQ(app.url, "https://releases.example.com/app-1.4.2.exe");
  EXPECT_EQ(app.sha256, "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  EXPECT_EQ(app.size, 1234);
}

// The key is checked before anything in the document, so the good and the garbage document give
// the same message. A public key is 32 bytes, or 44 base64 characters with one "=" at the end. The
// 31 and 33 byte keys miss on either side, and cutting the real key to 43 characters takes off its
// padding.
TEST(Verify, AKeyOfTheWrongLengthFailsWhateverTheDocumentHolds) {
  const SigningKey key = SigningKey::generate();
  const Signed good = sign(key, kManifest);
  const Signed garbage{"%%%", "%%%"};
  for (const std::string& bad_key : {base64(std::string(31, 'k')), base64(std::string(33, 'k')), std::string(""),
                                     std::string("not base64!"), key.public_key().substr(0, 43)}) {
    for (const Signed& document : {good, garbage}) {
      auto result = document.verify(bad_key);
      ASSERT_FALSE(result) << bad_key;
      EXPECT_EQ(result.error().message(), "release: invalid public key") << bad_key;
    }
  }
}

// The order is manifest base64, then signature, then JSON, and each row breaks a step so that the
// message shows which one answered. The unpadded manifest has 10 + 1 = 11 characters: two full
// groups of four cover bytes 0 to 7, and the incomplete third group is reported at its start, byte
// 8. An Ed25519 signature is 64 bytes, so 63 and 65 are both refused.
TEST(Verify, ChecksRunInTheStatedOrder) {
  const SigningKey key = SigningKey::generate();
  const std::string signature = base64(key.sign(kManifest));
  const struct {
    const char* name;
    Signed document;
    std::string message;
  } cases[] = {
      // Manifest base64 before signature base64.
      {"both undecodable", {"@@@@", "@@@@"}, "release: manifest: illegal base64 data at input byte 0"},
      {"manifest unpadded", {base64(kManifest).substr(0, 10) + "A", signature},
       "release: manifest: illegal base64 data at input byte 8"},
      // A signature that is not base64 is a signature failure, not a manifest error.
      {"signature undecodable", {base64(kManifest), "not*base64"}, "release: bad signature"},
      {"signature too short", {base64(kManifest), base64(key.sign(kManifest).substr(0, 63))}, "release: bad signature"},
      {"signature too long", {base64(kManifest), base64(key.sign(kManifest) + "x")}, "release: bad signature"},
      {"no signature", {base64(kManifest), ""}, "release: bad signature"},
      {"signature over the base64 text", {base64(kManifest), base64(key.sign(base64(kManifest)))},
       "release: bad signature"},
      // Malformed JSON under a bad signature is never read.
      {"unsigned garbage", {base64("{not json"), signature}, "release: bad signature"},
  };
  for (const auto& c : cases) {
    auto result = c.document.verify(key.public_key());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(Verify, AnotherKeysSignatureOrAChangedManifestFails) {
  const SigningKey key = SigningKey::generate();
  const SigningKey other = SigningKey::generate();
  // The signature is valid in itself, but under a key other than the one passed to verify.
  auto foreign = sign(other, kManifest).verify(key.public_key());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "release: bad signature");

  Signed changed = sign(key, kManifest);
  std::string bytes = kManifest;
  // Only the first match is replaced, which is the version member; the URL further on keeps its
  // 1.4.2. The result is still valid JSON with a readable version, so the old signature is the
  // only thing that no longer fits.
  bytes.replace(bytes.find("1.4.2"), 5, "9.9.9");
  changed.manifest = base64(bytes);
  auto tampered = changed.verify(key.public_key());
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().message(), "release: bad signature");
}

// Each text is signed with the right key, so the signature check passes and the failure comes from
// reading the JSON. Two objects in a row are refused as well: the text must hold a single value,
// or it would be unclear which version counts.
TEST(Verify, SignedManifestsThatAreNotManifestsFailAfterTheSignature) {
  const SigningKey key = SigningKey::generate();
  const struct {
    std::string manifest;
    std::string message;
  } cases[] = {
      {"{not json", "release: manifest: "},
      {R"({"version":"1.2.3","artifacts":{"a":{"size":"12"}}})", R"(release: manifest: json: cannot decode string into "size" (want integer))"},
      {R"({"version":"1.2.3","published_at":"yesterday"})", "release: manifest: cannot decode \"yesterday\""},
      {R"({"version":"1.2.3","artifacts":[]})", R"(release: manifest: json: cannot decode array into "artifacts" (want object))"},
      {R"({"version":1})", R"(release: manifest: json: cannot decode number into "version" (want string))"},
      {R"({"version":"1.2.3"} {"version":"1.2.4"})", "release: manifest: "},
      {"[]", "release: manifest: json: cannot decode array"},
  };
  for (const auto& c : cases) {
    auto result = sign(key, c.manifest).verify(key.public_key());
    ASSERT_FALSE(result) << c.manifest;
    // Only the start is compared. Where the text isn't valid JSON the rest is the parser's own
    // wording, which these rows leave open.
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    ASSERT_NE(result.error().cause(), nullptr) << c.manifest;  // the JSON error stays inside
  }
}

// The version is checked once the manifest has been decoded, so these rows are well signed and
// well formed. In the last row the version ends in a real newline, while the expected message, a
// raw string, holds a backslash and an "n": the quoting escapes control characters and keeps the
// message on one line.
TEST(Verify, AnUnreadableVersionIsRefusedQuoted) {
  const SigningKey key = SigningKey::generate();
  const struct {
    std::string version;
    std::string message;
  } cases[] = {
      {"1.2", R"(release: bad version "1.2")"},
      {"", R"(release: bad version "")"},
      {"v1.2.3-beta", R"(release: bad version "v1.2.3-beta")"},
      {"1.2.3\n", R"(release: bad version "1.2.3\n")"},
  };
  for (const auto& c : cases) {
    // Building the object and serializing it escapes the newline. Pasted into the text as it is,
    // it would be invalid JSON and fail before the version was looked at.
    boost::json::object manifest;
    manifest["version"] = c.version;
    auto result = sign(key, boost::json::serialize(manifest)).verify(key.public_key());
    ASSERT_FALSE(result) << c.version;
    EXPECT_EQ(result.error().message(), c.message);
  }
  // Missing members are left empty; unknown members are ignored.
  auto minimal = sign(key, R"({"version":"v2.0.0","extra":[1,2],"artifacts":null})").verify(key.public_key());
  ASSERT_TRUE(minimal) << minimal.error().message();
  // The version stays as it was sent, with its "v"; it is checked but not rewritten. A null for
  // artifacts reads as an empty map.
  EXPECT_EQ(minimal->version, "v2.0.0");
  EXPECT_TRUE(minimal->published_at.is_zero());
  EXPECT_TRUE(minimal->artifacts.empty());
}

// The accepted form is at most one lower-case "v", then exactly three decimal numbers with dots
// between them. Each number may have a sign and leading zeros, so "1.+2.007" is 1, 2, 7, but a
// sign without digits is refused. A number must fit a signed 64-bit integer and not be negative:
// 9223372036854775807 is the largest accepted and one more is refused. Spaces, underscores, hex
// and digits outside ASCII are refused too.
TEST(Version, EveryFormAcceptedOrRefused) {
  const struct {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"v1.2.3", Version{1, 2, 3}},
      {"0.0.0", Version{0, 0, 0}},
      {"01.2.3", Version{1, 2, 3}},
      {"+1.2.3", Version{1, 2, 3}},
      {"1.+2.007", Version{1, 2, 7}},
      {"-0.0.0", Version{0, 0, 0}},  // minus zero is not negative
      {"9223372036854775807.0.1", Version{INT64_MAX, 0, 1}},
      {"-1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"9223372036854775808.0.0", std::nullopt},
      {"-9223372036854775808.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1..3", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"1.2.+", std::nullopt},
      {"1.2.0x1", std::nullopt},
      {"1_0.2.3", std::nullopt},
      {"1.2.٣", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.text), c.want) << c.text;
  }
}

// The comparison is strict and goes from the first number to the last, so two spellings of one
// version, such as "v1.2.3" and "1.2.3", are not newer either way round. If either side can't be
// read the answer is false: "1.2.3-beta" is not newer than "1.2.2" although its numbers are
// higher. The last row differs only in the final digit of a 19-digit number, which a comparison in
// double would lose.
TEST(Version, NewerComparesNumbersAndNeverFails) {
  const struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.2.4", "1.2.3", true},
      {"1.2.3", "1.2.4", false},
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"2.0.0", "1.99.99", true},
      {"1.2.3", "1.2.3", false},
      {"v1.2.3", "1.2.3", false},
      {"1.2.3", "v1.2.3", false},
      {"01.2.3", "1.2.3", false},
      {"0.4.47", "0.4.46", true},
      {"1.2.3", "garbage", false},  // an unreadable current version installs nothing
      {"garbage", "1.2.3", false},
      {"1.2.3", "", false},
      {"1.2.3-beta", "1.2.2", false},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
}

// ---- cross-checks with the openssl command line -----------------------------------------
// The Windows build has no openssl command (its OpenSSL is built without programs); the
// signatures are the same bytes on every platform, so the Linux build's cross-check serves both.
#ifdef OPENSSL_CLI

std::string read_file(const std::filesystem::path& path) {
  // Binary mode matters because DER and signature files hold arbitrary bytes, which must not go
  // through line-end translation. A file that can't be opened gives an empty string and no error.
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// GoogleTest constructs a new fixture for each test, so dir and the files in it belong to a single
// test and are not shared.
class OpensslCli : public ::testing::Test {
 protected:
  testing::TempDir dir;

  // ASSERT_EQ needs a function that returns void. On failure it returns from this helper alone:
  // the test is marked as failed, but its next statement still runs.
  void openssl(const std::vector<std::string>& args) {
    const auto r = testing::run_process(OPENSSL_CLI, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::filesystem::path write(const std::string& name, const std::string& data) {
    const auto path = dir.path() / name;
    // The stream is a temporary, destroyed at the end of this statement. The file is therefore
    // flushed and closed before the path is returned, and a command started next sees all of it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // The raw 32-byte public key of a PEM private key, as base64, extracted by openssl.
  std::string public_key_of(const std::filesystem::path& pem) {
    const auto der = dir.path() / "public.der";
    openssl({"pkey", "-in", pem.string(), "-pubout", "-outform", "DER", "-out", der.string()});
    const std::string bytes = read_file(der);
    // The DER form of an Ed25519 public key is a fixed 12-byte header followed by the key, 44
    // bytes in all, so the last 32 bytes are the raw key. This holds for that key type and needs
    // at least 32 bytes to have been written.
    return base64(bytes.substr(bytes.size() - 32));
  }
};

TEST_F(OpensslCli, AManifestSignedByOpensslVerifiesAndReindentedItDoesNot) {
  const auto key = dir.path() / "key.pem";
  openssl({"genpkey", "-algorithm", "ed25519", "-out", key.string()});
  const auto manifest = write("manifest.json", kManifest);
  const auto signature = dir.path() / "manifest.sig";
  // Ed25519 signs the message itself and not a digest made beforehand, which is what -rawin asks
  // for. The output is the raw signature, so it is encoded as base64 before it goes into Signed.
  openssl({"pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", manifest.string(), "-out", signature.string()});
  const std::string public_key = public_key_of(key);

  const Signed document{base64(kManifest), base64(read_file(signature))};
  auto verified = document.verify(public_key);
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->version, "1.4.2");

  // The same meaning in other bytes: indented JSON no longer matches the signature.
  std::ostringstream indented;
  indented << "{\n  \"version\": \"1.4.2\",\n  \"published_at\": \"2026-12-01T12:00:00Z\",\n  \"artifacts\": "
           << boost::json::serialize(boost::json::parse(kManifest).at("artifacts")) << "\n}\n";
  // Shows that both texts parse to equal values. The refusal below can then come only from the
  // changed bytes, which is why a manifest must be passed on exactly as it was signed.
  ASSERT_EQ(boost::json::parse(indented.str()), boost::json::parse(kManifest));
  const Signed reindented{base64(indented.str()), document.signature};
  auto refused = reindented.verify(public_key);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "release: bad signature");
}

// The other direction: the lab's key signs and openssl verifies. The public key is compared first,
// so a mismatch in the key pair shows up separately from a mismatch in the signature.
TEST_F(OpensslCli, OpensslVerifiesTheLabsSignatures) {
  const SigningKey key = SigningKey::generate();
  const auto pem = write("lab.pem", key.private_pem());
  EXPECT_EQ(public_key_of(pem), key.public_key());
  const auto manifest = write("manifest.json", kManifest);
  const auto signature = write("manifest.sig", key.sign(kManifest));
  const auto pub = dir.path() / "lab.pub.pem";
  openssl({"pkey", "-in", pem.string(), "-pubout", "-out", pub.string()});
  // run_process is called directly here so that both output streams go into the failure message;
  // the openssl helper shows only the error stream. Since -pubin makes -inkey expect a public key,
  // it gets the file extracted above and not lab.pem.
  const auto r = testing::run_process(OPENSSL_CLI, {"pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", pub.string(),
                                                    "-in", manifest.string(), "-sigfile", signature.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST_F(OpensslCli, TheLabKeyPairIsTheDevelopmentDefault) {
  // The lab's private key (lab/release_key.pem) and the built-in public key belong together
  // in a development build; a release build sets its own key and skips this.
  const std::string lab_public = public_key_of(SigningKey::lab_key_file());
  // This comes before the skip, so the lab's key file and its loaded key are compared in every
  // build that runs this test, whatever key is built in.
  EXPECT_EQ(SigningKey::lab().public_key(), lab_public);
  // GTEST_SKIP leaves the test at once. Without it, a build with another key would fail below,
  // because the lab's signature doesn't fit that key.
  if (std::string(build::kReleaseKey) != lab_public) {
    GTEST_SKIP() << "PARLOX_RELEASE_KEY is not the lab's key (a release build)";
  }
  // A version is all that a manifest needs to be accepted, so this one leaves out the date and the
  // artifacts.
  const std::string manifest = R"({"version":"0.4.47"})";
  auto verified = sign(SigningKey::lab(), manifest).verify(build::kReleaseKey);
  ASSERT_TRUE(verified) << verified.error().message();
}
#endif  // OPENSSL_CLI

}  // namespace
}  // namespace parlox::release
