#include "server/backend/objects/hosts/hosts.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <cstdlib>

#include "common/exceptions/errors.hpp"
#include "common/testing/error_of.hpp"
#include "server/backend/framework/family_test_support.hpp"
#include "common/ssl/issuing.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/config/options.hpp"

namespace vozarerid::backend::rpc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;
using Rows = std::vector<std::string>;

Map host(std::string type, std::string id, Map more = {}) {
  Map map{{"type", std::move(type)}, {"id", std::move(id)}};
  for (auto& [key, value] : more) map.insert_or_assign(key, value);
  return map;
}

class HostsTest : public testing::FamilyDatabase {
 protected:
  void SetUp() override {
    FamilyDatabase::SetUp();
    if (IsSkipped()) return;
    make_backend({&register_host_methods});
  }
  std::string error_of(std::string_view method, List args) {
    return kelm::testing::error_of<kelm::exceptions::ValueError>([&] { backend().call(method, std::move(args)); });
  }
};

TEST_F(HostsTest, HardwareAddressesAndSystemUuidsBelongToOneHost) {
  const std::string uuid = "c2e3a0e6-5a8b-4c4e-9d5e-0123456789ab";
  backend().call("host_insertObject",
                 {host("KelmClient", "a.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:ff"}, {"systemUUID", uuid}})});
  backend().events.clear();
  backend().hooks->calls.clear();

  EXPECT_EQ(error_of("host_insertObject", {host("KelmClient", "b.test.local", {{"hardwareAddress", "AA:BB:CC:DD:EE:FF"}})}),
            "Hardware address 'aa:bb:cc:dd:ee:ff' is already used by host 'a.test.local'");
  EXPECT_EQ(error_of("host_updateObjects", {Value(List{host("KelmClient", "b.test.local"),
                                                 host("KelmClient", "c.test.local", {{"systemUUID", uuid}})})}),
            "System UUID '" + uuid + "' is already used by host 'a.test.local'");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), Rows{R"({"n":1})"}) << "nothing of the refused calls stored";
  EXPECT_THAT(backend().events, IsEmpty());
  EXPECT_THAT(backend().hooks->calls, IsEmpty());

  // The host's own address, placeholder addresses, empty UUIDs, and the switch of setup.
  backend().call("host_updateObject", {host("KelmClient", "a.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:ff"}})});
  backend().call("host_createObjects",
                 {Value(List{host("KelmClient", "p1.test.local", {{"hardwareAddress", "00:00:00:11:22:33"}, {"systemUUID", ""}}),
                       host("KelmClient", "p2.test.local", {{"hardwareAddress", "00:00:00:11:22:33"}, {"systemUUID", ""}})})});
  EXPECT_EQ(rows("SELECT `systemUUID` FROM `HOST` WHERE `hostId` LIKE 'p%'"),
            (Rows{R"({"systemUUID":null})", R"({"systemUUID":null})"}));
  {
    auto off = mysql().disable_unique_hardware_addresses();
    backend().call("host_insertObject", {host("KelmClient", "d.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:ff"}})});
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST` WHERE `hardwareAddress` = 'aa:bb:cc:dd:ee:ff'"), Rows{R"({"n":2})"});
}

// A write of many hosts compares each host with the stored hosts and with the hosts before it
// in the same call, as they are once written.
TEST_F(HostsTest, UniquenessInAWriteOfManyHosts) {
  const std::string a_mac = "aa:bb:cc:dd:ee:01";
  const std::string uuid = "c2e3a0e6-5a8b-4c4e-9d5e-0123456789ab";
  const std::string stored =
      "INSERT INTO `HOST` (`hostId`, `type`, `hardwareAddress`, `systemUUID`) VALUES "
      "('a.test.local', 'KelmClient', 'AA:BB:CC:DD:EE:01', '" + uuid + "'), "
      "('z.test.local', 'KelmClient', 'aa:bb:cc:dd:ee:01', NULL)";
  const struct {
    std::string label;
    std::string method;
    List hosts;
    std::string error;
  } cases[] = {
      {"a stored address, first holder by id, compared without case", "host_createObjects",
       {host("KelmClient", "b.test.local", {{"hardwareAddress", a_mac}})},
       "Hardware address '" + a_mac + "' is already used by host 'a.test.local'"},
      {"an address of an earlier host of the call", "host_createObjects",
       {host("KelmClient", "b.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:02"}}),
        host("KelmClient", "c.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:02"}})},
       "Hardware address 'aa:bb:cc:dd:ee:02' is already used by host 'b.test.local'"},
      {"the stored holders give the address up earlier in the call", "host_createObjects",
       {host("KelmClient", "a.test.local", {{"hardwareAddress", "aa:bb:cc:dd:ee:03"}}),
        host("KelmClient", "z.test.local"), host("KelmClient", "b.test.local", {{"hardwareAddress", a_mac}})},
       ""},
      {"an update leaving the address out keeps it", "host_updateObjects",
       {host("KelmClient", "a.test.local", {{"description", "x"}}), host("KelmClient", "z.test.local", {{"hardwareAddress", ""}}),
        host("KelmClient", "b.test.local", {{"hardwareAddress", a_mac}})},
       "Hardware address '" + a_mac + "' is already used by host 'a.test.local'"},
      {"an update with the empty address frees it", "host_updateObjects",
       {host("KelmClient", "a.test.local", {{"hardwareAddress", ""}}), host("KelmClient", "z.test.local", {{"hardwareAddress", ""}}),
        host("KelmClient", "b.test.local", {{"hardwareAddress", a_mac}})},
       ""},
      {"a stored UUID", "host_createObjects",
       {host("KelmClient", "b.test.local"), host("KelmClient", "c.test.local", {{"systemUUID", uuid}})},
       "System UUID '" + uuid + "' is already used by host 'a.test.local'"},
      {"a host keeping its own UUID", "host_updateObjects",
       {host("KelmClient", "a.test.local", {{"systemUUID", uuid}})}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    execute("DELETE FROM `HOST`");
    execute(stored);
    backend().events.clear();
    EXPECT_EQ(error_of(c.method, {Value(c.hosts)}), c.error.empty() ? "<no error of the expected class>" : c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), Rows{R"({"n":2})"});
      EXPECT_THAT(backend().events, IsEmpty());
    } else {
      EXPECT_EQ(backend().events.size(), c.hosts.size());
    }
  }
}

class HostDeleteTest : public HostsTest {
 protected:
  std::filesystem::path log_dir(std::string_view type) { return root_.path() / "var/log/kelm" / type; }
  void touch(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "log\n";
  }
  // The names in a log-type directory, sorted.
  std::vector<std::string> files(std::string_view type) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir(type))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HostDeleteTest, RemovesWhatNamesTheHostAndExactlyItsLogFiles) {
  execute("INSERT INTO `HOST` (`hostId`, `type`) VALUES ('c1.test.local', 'KelmClient'), "
          "('c1.test.local.log.example', 'KelmClient')");
  execute("INSERT INTO `GROUP` (`type`, `groupId`) VALUES ('HostGroup', 'g'), ('ProductGroup', 'g')");
  execute("INSERT INTO `OBJECT_TO_GROUP` VALUES ('HostGroup', 'g', 'c1.test.local'), "
          "('ProductGroup', 'g', 'c1.test.local'), ('HostGroup', 'g', 'c1.test.local.log.example')");
  execute("INSERT INTO `PRODUCT_PROPERTY_STATE` VALUES ('p', 'x', 'c1.test.local', '[]'), "
          "('p', 'x', 'c1.test.local.log.example', '[]')");
  execute("INSERT INTO `CONFIG_STATE` VALUES ('c', 'c1.test.local', '[]'), ('c', 'c1.test.local.log.example', '[]')");
  execute("INSERT INTO `HARDWARE_DEVICE_COMPUTER_SYSTEM` (`hardware_id`, `name`) VALUES (1, 'pc')");
  execute("INSERT INTO `HARDWARE_CONFIG_COMPUTER_SYSTEM` (`hostId`, `hardware_id`, `state`) VALUES "
          "('c1.test.local', 1, 1), ('c1.test.local.log.example', 1, 1)");
  for (std::string_view type : kHostLogTypes) {
    for (const char* name : {"c1.test.local.log", "c1.test.local.log.1", "c1.test.local.log.12",
                             "c1.test.local.log.example.log", "c1.test.local.logs", "c1.test.local.log.1a"}) {
      touch(log_dir(type) / name);
    }
  }
  // A link named like a log file goes; the file it points to stays.
  touch(root_.path() / "elsewhere.txt");
  std::filesystem::create_symlink(root_.path() / "elsewhere.txt", log_dir("instlog") / "c1.test.local.log.2");

  // Rolled back with the caller's transaction: rows and files stay.
  try {
    auto scope = mysql().session();
    backend().call("host_delete", {"c1.test.local"});
    throw std::runtime_error("caller failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM `HOST`"), Rows{R"({"n":2})"});
  EXPECT_EQ(files("vozarerid").size(), 6u);

  backend().call("host_deleteObjects", {host("KelmClient", "c1.test.local")});
  EXPECT_EQ(rows("SELECT `hostId` FROM `HOST`"), Rows{R"({"hostId":"c1.test.local.log.example"})"});
  EXPECT_EQ(rows("SELECT `groupType`, `objectId` FROM `OBJECT_TO_GROUP` ORDER BY `groupType`, `objectId`"),
            (Rows{R"({"groupType":"HostGroup","objectId":"c1.test.local.log.example"})",
                  R"({"groupType":"ProductGroup","objectId":"c1.test.local"})"}));
  for (const char* table : {"PRODUCT_PROPERTY_STATE", "CONFIG_STATE"}) {
    EXPECT_EQ(rows(fmt::format("SELECT `objectId` FROM `{}`", table)),
              Rows{R"({"objectId":"c1.test.local.log.example"})"});
  }
  EXPECT_EQ(rows("SELECT `hostId` FROM `HARDWARE_CONFIG_COMPUTER_SYSTEM`"),
            Rows{R"({"hostId":"c1.test.local.log.example"})"});
  for (std::string_view type : kHostLogTypes) {
    SCOPED_TRACE(type);
    EXPECT_THAT(files(type), ElementsAre("c1.test.local.log.1a", "c1.test.local.log.example.log", "c1.test.local.logs"));
  }
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "elsewhere.txt"));
  EXPECT_THAT(backend().events, ElementsAre(R"(host_deleted {"id":"c1.test.local"})"));
  EXPECT_THAT(backend().hooks->calls,
              ElementsAre("kelmpxeconfd_hosts_deleted c1.test.local", "dhcpd_control_hosts_deleted c1.test.local"));
}

TEST_F(HostsTest, UpdateAfterLoginOnTheConfigurationServerOnly) {
  execute("INSERT INTO `HOST` (`hostId`, `type`, `description`, `lastSeen`) VALUES "
          "('c1.test.local', 'KelmClient', 'kept', '2020-01-01 00:00:00')");
  const Map login = host("KelmClient", "c1.test.local", {{"lastSeen", "2026-05-04 03:02:01"}, {"ipAddress", "10.2.3.4"}});
  testing::TestBackend& depot = make_backend({&register_host_methods}, std::make_shared<acl::PlainAccess>(), "depotserver");
  depot.call("host_updateObjectOnAuthenticate", {login});
  EXPECT_EQ(rows("SELECT `lastSeen` FROM `HOST`"), Rows{R"({"lastSeen":"2020-01-01 00:00:00"})"});

  testing::TestBackend& config_server = make_backend({&register_host_methods});
  config_server.call("host_updateObjectOnAuthenticate", {login});
  EXPECT_EQ(rows("SELECT `description`, `ipAddress`, `lastSeen` FROM `HOST`"),
            Rows{R"({"description":"kept","ipAddress":"10.2.3.4","lastSeen":"2026-05-04 03:02:01"})"});
  EXPECT_THAT(config_server.events, ElementsAre(R"(host_updated {"type":"KelmClient","id":"c1.test.local"})"));
  EXPECT_THAT(config_server.hooks->calls, IsEmpty());
  EXPECT_EQ(config_server.registry().find("host_updateObjectOnAuthenticate")->internal, true);
}

// ---- Certificates ----

// A throwaway CA: a 2048-bit key and a self-signed certificate, written below `dir`. The key is
// made once for all tests: generating it is the costly part.
void make_ca(const std::filesystem::path& dir) {
  static const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(EVP_RSA_gen(2048), EVP_PKEY_free);
  EVP_PKEY* key = ca_key.get();
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("test CA"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ca = X509V3_EXT_conf_nid(nullptr, &context, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert, ca, -1);
  X509_EXTENSION_free(ca);
  X509_EXTENSION* key_id = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_key_identifier, "hash");
  X509_add_ext(cert, key_id, -1);
  X509_EXTENSION_free(key_id);
  X509_sign(cert, key, EVP_sha256());
  std::ofstream(dir / "ca-key.pem") << kelm::ssl::as_pem(key);
  std::ofstream(dir / "ca-cert.pem") << kelm::ssl::as_pem(cert);
  X509_free(cert);
}

struct IssuedNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::string common_name;
  std::string unit_and_mailbox;
  int valid_days = 0;
  bool signed_by_ca = false;
};

IssuedNames names_of(const std::string& pem, const std::filesystem::path& ca_dir, int key_bits) {
  IssuedNames names;
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr);
  X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr);
  if (key == nullptr || cert == nullptr) {
    ADD_FAILURE() << "no key and certificate in " << pem;
    return names;
  }
  EXPECT_EQ(EVP_PKEY_get_bits(key), key_bits);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  auto* alternatives = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; alternatives != nullptr && i < sk_GENERAL_NAME_num(alternatives); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(alternatives, i);
    if (name->type == GEN_DNS) {
      names.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)));
    } else if (name->type == GEN_IPADD) {
      const int length = ASN1_STRING_length(name->d.iPAddress);
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(name->d.iPAddress), text, sizeof(text));
      names.ips.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(alternatives);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  names.common_name = cn;
  char unit[256] = {};
  char mailbox[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_organizationalUnitName, unit, sizeof(unit));
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_pkcs9_emailAddress, mailbox, sizeof(mailbox));
  names.unit_and_mailbox = std::string(unit) + " " + mailbox;
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  names.valid_days = days;
  const kelm::ssl::PrivateKey ca_key = kelm::ssl::load_key((ca_dir / "ca-key.pem").string());
  names.signed_by_ca = X509_verify(cert, ca_key.get()) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return names;
}

// Issued keys are small: what is checked of them does not depend on their size.
class HostCertificateTest : public HostsTest {
 protected:
  void SetUp() override {
    HostsTest::SetUp();
    if (IsSkipped()) return;
    make_ca(root_.path());
    backend().settings.cert_key_bits = 1024;
    backend().settings.ca_key_file = (root_.path() / "ca-key.pem").string();
    backend().settings.ca_cert_file = (root_.path() / "ca-cert.pem").string();
    backend().settings.ca_subject_cn = "test CA";
    execute("INSERT INTO `HOST` (`hostId`, `type`, `ipAddress`) VALUES ('c1.test.local', 'KelmClient', '10.1.2.3'), "
            "('c2.test.local', 'KelmClient', NULL), ('config.test.local', 'KelmConfigserver', NULL)");
    execute("INSERT INTO `HOST` (`hostId`, `type`, `depotWebdavUrl`, `depotRemoteUrl`) VALUES "
            "('depot.test.invalid', 'KelmDepotserver', 'webdavs://192.0.2.7:4447/depot', 'smb://files.test.local/d')");
  }
  static acl::CallContext caller(std::string id, bool is_admin) {
    acl::Caller caller;
    caller.kind = is_admin ? acl::CallerKind::user : acl::CallerKind::client;
    caller.name = id;
    if (!is_admin) caller.host_id = id;
    caller.client_host = !is_admin;
    caller.is_admin = is_admin;
    return acl::CallContext::of(std::move(caller));
  }
  std::string refusal(testing::TestBackend& backend, const acl::CallContext& context, const std::string& id) {
    try {
      backend.call_as(context, "host_getTLSCertificate", {id});
    } catch (const kelm::exceptions::KelmServicePermissionError& error) {
      return error.message();
    }
    return "no refusal";
  }
};

TEST_F(HostCertificateTest, RefusesWhatTheSessionMayNotHave) {
  EXPECT_EQ(refusal(backend(), acl::CallContext::no_session(), "c1.test.local"), "Invalid session");
  const auto admin = caller("admin", true);
  EXPECT_EQ(refusal(backend(), admin, "config.test.local"), "Invalid host: config.test.local");
  EXPECT_EQ(refusal(backend(), admin, "missing.test.local"), "Invalid host: missing.test.local");
  const auto client = caller("c1.test.local", false);
  EXPECT_EQ(refusal(backend(), client, "c2.test.local"), "Insufficient permissions") << "entries let it read the host";
  testing::TestBackend& self_only = make_backend(
      {&register_host_methods}, std::make_shared<testing::FixedAccess>(acl::AceList{testing::self_entry("c1.test.local")}));
  EXPECT_EQ(refusal(self_only, client, "c2.test.local"), "Invalid host: c2.test.local") << "entries hide the host";
}

TEST_F(HostCertificateTest, IssuesForClientsAndDepotsWithTheirAddresses) {
  {
    const IssuedNames names = names_of(
        backend().call_as(caller("c1.test.local", false), "host_getTLSCertificate", {"c1.test.local"}).as_string(),
        root_.path(), 1024);
    EXPECT_EQ(names.common_name, "c1.test.local");
    EXPECT_EQ(names.unit_and_mailbox, "kelm@test.local kelm@test.local");
    EXPECT_THAT(names.dns, UnorderedElementsAre("localhost", "c1.test.local"));
    EXPECT_THAT(names.ips, UnorderedElementsAre("127.0.0.1", "::1", "10.1.2.3"));
    EXPECT_EQ(names.valid_days, 360);
    EXPECT_TRUE(names.signed_by_ca);
  }
  const IssuedNames names = names_of(
      backend().call_as(caller("depot.test.invalid", true), "host_getTLSCertificate", {"depot.test.invalid"}).as_string(),
      root_.path(), 1024);
  EXPECT_THAT(names.dns, UnorderedElementsAre("localhost", "depot.test.invalid", "files.test.local"));
  EXPECT_THAT(names.ips, UnorderedElementsAre("127.0.0.1", "::1", "192.0.2.7"));
  EXPECT_EQ(names.valid_days, 90);
  EXPECT_EQ(MethodSettings{}.cert_key_bits, kelm::ssl::SERVER_KEY_BITS);
}

TEST_F(HostCertificateTest, SignsWithTheNamedCaOfAFileThatKeepsOthersInFront) {
  // Another CA first in the file, and the key under the built-in passphrase while another is set.
  const auto other = kelm::ssl::create_self_signed_cert("other CA", 30, 2048);
  const std::string own = kelm::testing::read_file(root_.path() / "ca-cert.pem");
  kelm::testing::write_file(root_.path() / "ca-cert.pem", kelm::ssl::as_pem(other.certificate.get()) + own);
  const auto key = kelm::ssl::load_key((root_.path() / "ca-key.pem").string());
  kelm::testing::write_file(root_.path() / "ca-key.pem",
                            kelm::ssl::as_pem(key.get(), std::string(config::CA_KEY_DEFAULT_PASSPHRASE)));
  backend().settings.ca_key_passphrase = "configured";

  const std::string pem =
      backend().call_as(caller("c1.test.local", false), "host_getTLSCertificate", {"c1.test.local"}).as_string();
  kelm::testing::write_file(root_.path() / "issued.pem", pem.substr(pem.find("-----BEGIN CERTIFICATE-----")));
  const std::string command = "openssl verify -CAfile " + (root_.path() / "ca-cert.pem").string() + " " +
                              (root_.path() / "issued.pem").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // The key file is readable under the configured passphrase now.
  EXPECT_NE(kelm::ssl::load_key((root_.path() / "ca-key.pem").string(), std::string("configured")), nullptr);
}

}  // namespace
}  // namespace vozarerid::backend::rpc
