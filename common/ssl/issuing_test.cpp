#include "common/ssl/issuing.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/exceptions/errors.hpp"
#include "common/testing/certificates.hpp"
#include "common/testing/temp_dir.hpp"

namespace kelm::ssl {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ProgramRun {
  int status;
  std::string output;
};

// Runs the openssl program with standard error folded into the output.
ProgramRun openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string output;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
  const int status = ::pclose(pipe.release());
  return {status, output};
}

std::string text_of(const std::filesystem::path& file) { return openssl("x509 -noout -text -in " + file.string()).output; }

// The shared key of the tests: RSA generation is the slow part.
EVP_PKEY* shared_key() {
  static PrivateKey key = generate_rsa_key(2048);
  return key.get();
}

PrivateKey copy_of(EVP_PKEY* key) {
  EVP_PKEY_up_ref(key);
  return PrivateKey(key);
}

std::string extension_text(X509* certificate, int nid) {
  const int index = X509_get_ext_by_NID(certificate, nid, -1);
  if (index < 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  X509V3_EXT_print(out.get(), X509_get_ext(certificate, index), 0, 0);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_critical(X509* certificate, int nid) {
  return X509_EXTENSION_get_critical(X509_get_ext(certificate, X509_get_ext_by_NID(certificate, nid, -1))) == 1;
}

TEST(NameMapTest, BothWays) {
  // Two OU attributes, no e-mail.
  Name name(X509_NAME_new());
  for (const auto& [field, value] : {std::pair{"O", "jov"}, {"OU", "first"}, {"OU", "second"}, {"CN", "host"}}) {
    X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value), -1, -1,
                               0);
  }
  EXPECT_EQ(x509_name_to_dict(name.get()), (types::Map{{"O", "jov"}, {"OU", "first"}, {"CN", "host"}}));

  struct Case {
    types::Map map;
    types::Map expected;
  };
  const Case cases[] = {
      {{{"commonName", "long"}, {"CN", "short"}}, {{"CN", "long"}}},
      {{{"commonName", ""}, {"CN", "short"}}, {{"CN", "short"}}},
      {{{"CN", "x"}, {"organizationName", "org"}, {"O", "ignored"}, {"unknown", "y"}, {"email", "z"}},
       {{"O", "org"}, {"CN", "x"}}},
      {{{"CN", "x"}, {"OU", types::Value()}, {"L", ""}}, {{"CN", "x"}}},
      {{{"C", "DE"}, {"ST", "s"}, {"L", "l"}, {"O", "o"}, {"OU", "u"}, {"CN", "c"}, {"emailAddress", "e@x.org"}},
       {{"C", "DE"}, {"ST", "s"}, {"L", "l"}, {"O", "o"}, {"OU", "u"}, {"CN", "c"}, {"emailAddress", "e@x.org"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x509_name_to_dict(x509_name_from_dict(c.map).get()), c.expected) << types::to_text(types::Value(c.map));
  }
  // Attributes in the fixed order, whatever the map's order.
  const Name ordered = x509_name_from_dict(types::Map{{"CN", "c"}, {"C", "DE"}, {"emailAddress", "e@x.org"}});
  std::unique_ptr<char, decltype(&free)> line(X509_NAME_oneline(ordered.get(), nullptr, 0), free);
  EXPECT_STREQ(line.get(), "/C=DE/CN=c/emailAddress=e@x.org");

  types::Map only_cn = default_x509_name();
  only_cn.insert_or_assign("CN", "server");
  EXPECT_EQ(x509_name_to_dict(create_x509_name(types::Map{{"CN", "server"}}).get()), only_cn);
  types::Map without_ou = default_x509_name();
  without_ou.erase("OU");
  EXPECT_EQ(x509_name_to_dict(create_x509_name(types::Map{{"OU", types::Value()}}).get()), without_ou);
  EXPECT_EQ(x509_name_to_dict(create_x509_name().get()), default_x509_name());
}

TEST(KeyPemTest, EncryptedPkcs8ReadByOpenssl) {
  testing::TempDir dir;
  const std::string encrypted = as_pem(shared_key(), std::string("pass phrase ä"));
  EXPECT_THAT(encrypted, HasSubstr("-----BEGIN ENCRYPTED PRIVATE KEY-----"));
  testing::write_file(dir / "encrypted.pem", encrypted);
  const ProgramRun run = openssl("pkey -noout -text -passin 'pass:pass phrase ä' -in " + (dir / "encrypted.pem").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("Private-Key: (2048 bit"));
  const ProgramRun info = openssl("asn1parse -in " + (dir / "encrypted.pem").string());
  EXPECT_THAT(info.output, HasSubstr("PBES2"));
  EXPECT_THAT(info.output, HasSubstr("aes-256-cbc"));
  EXPECT_EQ(EVP_PKEY_eq(load_key(dir / "encrypted.pem", "pass phrase ä").get(), shared_key()), 1);

  EXPECT_THAT(as_pem(shared_key(), std::string()), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  testing::write_file(dir / "plain.pem", as_pem(shared_key(), std::string()));
  EXPECT_EQ(EVP_PKEY_eq(load_key(dir / "plain.pem", std::string()).get(), shared_key()), 1);
}

TEST(LoadKeyTest, EveryKindOfFailure) {
  testing::TempDir dir;
  testing::write_file(dir / "encrypted.pem", as_pem(shared_key(), std::string("right")));
  testing::write_file(dir / "plain.pem", as_pem(shared_key()));
  testing::write_file(dir / "none.pem", "no key here\n");
  std::string damaged = as_pem(shared_key());
  damaged.replace(200, 40, std::string(40, 'A'));
  testing::write_file(dir / "damaged.pem", damaged);
  testing::write_file(dir / "ec.pem", as_pem(testing::make_test_ca("ec").key.get()));

  enum class Kind { Runtime, Type, FileSystem };
  struct Case {
    const char* file;
    std::optional<std::string> passphrase;
    Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"encrypted.pem", "wrong", Kind::Runtime, "Failed to load private key from '"},
      {"none.pem", std::nullopt, Kind::Runtime, "Failed to load private key from '"},
      {"damaged.pem", std::nullopt, Kind::Runtime, "Failed to load private key from '"},
      {"ec.pem", std::nullopt, Kind::Runtime, "Not a RSA private key, but EC"},
      {"plain.pem", "given", Kind::Type, "not encrypted"},
      {"encrypted.pem", std::nullopt, Kind::Type, "is encrypted"},
      {"encrypted.pem", "", Kind::Type, "is encrypted"},
      {"missing.pem", std::nullopt, Kind::FileSystem, "missing.pem"},
  };
  for (const Case& c : cases) {
    const std::string file = (dir / c.file).string();
    try {
      load_key(file, c.passphrase);
      ADD_FAILURE() << c.file;
    } catch (const std::filesystem::filesystem_error& error) {
      EXPECT_EQ(c.kind, Kind::FileSystem) << c.file;
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    } catch (const exceptions::TypeError& error) {
      EXPECT_EQ(c.kind, Kind::Type) << c.file;
      EXPECT_THAT(error.what(), HasSubstr(c.text));
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(c.kind, Kind::Runtime) << c.file;
      EXPECT_THAT(error.what(), HasSubstr(c.text));
      EXPECT_THAT(error.what(), HasSubstr(file));
    }
  }
}

TEST(CreateCaTest, RootWithDefaultKeySize) {
  testing::TempDir dir;
  const IssuedCertificate root = create_ca(types::Map{{"CN", "kelm CA"}, {"O", "jov"}}, 730);
  EXPECT_EQ(EVP_PKEY_get_bits(root.key.get()), CA_KEY_BITS);
  EXPECT_TRUE(is_self_signed(root.certificate.get()));
  testing::write_file(dir / "root.pem", as_pem(root.certificate.get()));
  const std::string text = text_of(dir / "root.pem");
  EXPECT_THAT(text, HasSubstr("Public-Key: (4096 bit)"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign\n"));
  EXPECT_THAT(text, Not(HasSubstr("Name Constraints")));
  EXPECT_EQ(extension_text(root.certificate.get(), NID_subject_key_identifier),
            extension_text(root.certificate.get(), NID_authority_key_identifier));
  EXPECT_FALSE(is_critical(root.certificate.get(), NID_subject_key_identifier));
  EXPECT_FALSE(is_critical(root.certificate.get(), NID_authority_key_identifier));
  const ProgramRun verify = openssl("verify -CAfile " + (dir / "root.pem").string() + " " + (dir / "root.pem").string());
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Validity: from now for the requested days.
  const auto days = std::chrono::duration_cast<std::chrono::seconds>(not_after(root.certificate.get()) -
                                                                     std::chrono::system_clock::now()).count() / 86400.0;
  EXPECT_NEAR(days, 730, 0.01);
}

TEST(CreateCaTest, IntermediateWithPermittedDomainsAndServerCertificates) {
  testing::TempDir dir;
  const IssuedCertificate root = create_ca(types::Map{{"CN", "root CA"}}, 30, copy_of(shared_key()));
  const IssuedCertificate intermediate =
      create_ca(types::Map{{"CN", "kelm CA"}}, 30, generate_rsa_key(2048), CA_KEY_BITS,
                {".example.org", "..corp.test", "localhost"}, root.key.get(), root.certificate.get());
  EXPECT_FALSE(is_self_signed(intermediate.certificate.get()));
  EXPECT_EQ(x509_name_to_dict(X509_get_issuer_name(intermediate.certificate.get())), (types::Map{{"CN", "root CA"}}));
  // The authority key identifier names the issuing key.
  EXPECT_EQ(extension_text(intermediate.certificate.get(), NID_authority_key_identifier),
            extension_text(root.certificate.get(), NID_subject_key_identifier));
  EXPECT_NE(extension_text(intermediate.certificate.get(), NID_authority_key_identifier),
            extension_text(intermediate.certificate.get(), NID_subject_key_identifier));
  EXPECT_TRUE(is_critical(intermediate.certificate.get(), NID_name_constraints));
  EXPECT_EQ(extension_text(intermediate.certificate.get(), NID_name_constraints),
            "Permitted:\n  DNS:example.org\n  DNS:corp.test\n  DNS:localhost");

  const IssuedCertificate server =
      create_server_cert(types::Map{{"CN", "depot.example.org"}, {"O", "jov"}}, 90, {"192.0.2.7", "2001:db8::1"},
                         {"localhost", "depot.example.org", "other.example.org"}, intermediate.key.get(),
                         intermediate.certificate.get(), copy_of(shared_key()));
  testing::write_file(dir / "root.pem", as_pem(root.certificate.get()));
  testing::write_file(dir / "intermediate.pem", as_pem(intermediate.certificate.get()));
  testing::write_file(dir / "server.pem", as_pem(server.certificate.get()));
  const std::string text = text_of(dir / "server.pem");
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Non Repudiation, Key "
                              "Encipherment\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication, TLS Web "
                              "Client Authentication, Code Signing, E-mail Protection\n"));
  EXPECT_EQ(extension_text(server.certificate.get(), NID_subject_alt_name),
            "DNS:depot.example.org, DNS:localhost, DNS:other.example.org, IP Address:192.0.2.7, IP "
            "Address:2001:DB8:0:0:0:0:0:1");
  EXPECT_FALSE(is_critical(server.certificate.get(), NID_subject_alt_name));
  EXPECT_FALSE(is_critical(server.certificate.get(), NID_ext_key_usage));
  EXPECT_EQ(extension_text(server.certificate.get(), NID_authority_key_identifier),
            extension_text(intermediate.certificate.get(), NID_subject_key_identifier));
  // Path length 0: the root may issue end-entity certificates only, so the intermediate is the anchor.
  const ProgramRun verify = openssl("verify -partial_chain -CAfile " + (dir / "intermediate.pem").string() + " " +
                                    (dir / "server.pem").string());
  EXPECT_EQ(verify.status, 0) << verify.output;
  const ProgramRun chain = openssl("verify -CAfile " + (dir / "root.pem").string() + " -untrusted " +
                                   (dir / "intermediate.pem").string() + " " + (dir / "server.pem").string());
  EXPECT_THAT(chain.output, HasSubstr("path length constraint exceeded"));
  const ProgramRun issued = openssl("verify -CAfile " + (dir / "root.pem").string() + " " +
                                    (dir / "intermediate.pem").string());
  EXPECT_EQ(issued.status, 0) << issued.output;

  // A name outside the permitted domains is refused by the verifier.
  const IssuedCertificate outside = create_server_cert(types::Map{{"CN", "www.elsewhere.net"}}, 90, {}, {},
                                                       intermediate.key.get(), intermediate.certificate.get(),
                                                       copy_of(shared_key()));
  testing::write_file(dir / "outside.pem", as_pem(outside.certificate.get()));
  const ProgramRun refused = openssl("verify -partial_chain -CAfile " + (dir / "intermediate.pem").string() + " " +
                                     (dir / "outside.pem").string());
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.output, HasSubstr("permitted subtree violation"));
}

TEST(SerialNumberTest, PositiveAndAtMostTwentyOctets) {
  const IssuedCertificate ca = create_ca(types::Map{{"CN", "serial CA"}}, 1, copy_of(shared_key()));
  int long_ones = 0;
  for (int i = 0; i < 32; ++i) {
    const IssuedCertificate cert = create_server_cert(types::Map{{"CN", "h"}}, 1, {}, {}, ca.key.get(),
                                                      ca.certificate.get(), copy_of(shared_key()));
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.certificate.get());
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // not negative
    const int length = ASN1_STRING_length(serial);
    EXPECT_LE(length, 20);
    if (length == 20) ++long_ones;
  }
  // 159 random bits fill 20 octets half the time.
  EXPECT_GT(long_ones, 0);
}

TEST(SigningRequestTest, VerifiedByOpenssl) {
  testing::TempDir dir;
  const IssuedSigningRequest csr = create_server_cert_signing_request(
      types::Map{{"CN", "server.example.org"}, {"O", "jov"}}, {"10.0.0.1"}, {"server.example.org", "alias"},
      copy_of(shared_key()));
  testing::write_file(dir / "request.pem", as_pem(csr.request.get()));
  const ProgramRun run = openssl("req -verify -noout -text -in " + (dir / "request.pem").string());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.output, HasSubstr("verify OK"));
  EXPECT_THAT(run.output, HasSubstr("Subject: O = jov, CN = server.example.org"));
  EXPECT_THAT(run.output, HasSubstr("X509v3 Basic Constraints: critical\n                    CA:FALSE"));
  EXPECT_THAT(run.output, HasSubstr("DNS:alias, DNS:server.example.org, IP Address:10.0.0.1"));
  EXPECT_THAT(run.output, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
}

TEST(CreatorsTest, RefuseBadInputBeforeMakingAKey) {
  const IssuedCertificate ca = create_ca(types::Map{{"CN", "refusing CA"}}, 1, copy_of(shared_key()));
  for (const types::Map& subject : {types::Map{{"O", "jov"}}, types::Map{{"CN", ""}}}) {
    EXPECT_THROW(create_ca(subject, 1), exceptions::ValueError);
    EXPECT_THROW(create_server_cert(subject, 1, {}, {}, ca.key.get(), ca.certificate.get()), exceptions::ValueError);
    EXPECT_THROW(create_server_cert_signing_request(subject, {}, {}), exceptions::ValueError);
  }
  EXPECT_THROW(create_server_cert(types::Map{{"CN", "h"}}, 1, {"not-an-ip"}, {}, ca.key.get(), ca.certificate.get()),
               exceptions::ValueError);
  EXPECT_THROW(create_server_cert_signing_request(types::Map{{"CN", "h"}}, {"300.1.1.1"}, {}), exceptions::ValueError);
  EXPECT_THROW(create_server_cert(types::Map{{"CN", "h"}}, 1, {}, {"a, DNS:evil"}, ca.key.get(), ca.certificate.get()),
               exceptions::ValueError);
}

}  // namespace
}  // namespace kelm::ssl
