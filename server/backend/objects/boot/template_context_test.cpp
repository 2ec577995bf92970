/*
 * Renders small templates through a context and compares the exact GRUB script that comes out:
 * config state lookups, kernel command lines, menu entries, product snippets and quoting. Most
 * tests take a context from the fixture, add config states by hand, then call render(), or call
 * the command line builder directly. Free functions build the depot, client and product objects;
 * tests of a single parameter, password hashes and the result record need no fixture. States are
 * appended and keep their order, so the order of the add calls shows in the expected command
 * lines. A context holds a reference to the fixture's file cache and is therefore always a local
 * of the test body.
 */
#include "server/backend/objects/boot/template_context.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/crypto/password_hash.hpp"
#include "common/exceptions/errors.hpp"
#include "common/objects/object_registry.hpp"
#include "common/testing/error_of.hpp"
#include "common/testing/log_capture.hpp"
#include "common/testing/temp_dir.hpp"
#include "server/utils/file_cache.hpp"

namespace vozarerid::backend::boot {
namespace {

using kelm::types::List;
using kelm::types::Map;
using kelm::types::Value;

// Builds a typed object from plain fields through the object registry, so a test names just the
// fields it needs. The type argument overrides a "type" entry in `fields`.
kelm::objects::ObjectPtr make(std::string_view type, Map fields) {
  fields.insert_or_assign("type", std::string(type));
  return std::make_shared<kelm::objects::BaseObject>(kelm::objects::get_object_type(type).fromHash(fields));
}

kelm::objects::ObjectPtr depot() {
  return make("KelmDepotserver", {{"id", "depot.example.org"}, {"ipAddress", "192.0.2.1"}});
}
// The id has three parts after the host name on purpose: command lines split it at the first dot,
// into hn=pc1 and dn=site.example.org.
kelm::objects::ObjectPtr client() {
  return make("KelmClient", {{"id", "pc1.site.example.org"}, {"hardwareAddress", "00:11:22:33:44:55"}});
}
// The template text decides which snippet grub_cfg() renders: empty or an "install..." name the
// header lists leads to the default file, other text is rendered as the snippet itself.
kelm::objects::ObjectPtr product(std::string pxe_template) {
  return make("NetbootProduct", {{"id", "win10"},
                                 {"productVersion", "1.0"},
                                 {"packageVersion", "2"},
                                 {"pxeConfigTemplate", std::move(pxe_template)}});
}

class TemplateContextTest : public ::testing::Test {
 protected:
  // The depot is always present; without arguments the context has neither client nor product, and
  // command lines then carry no host or product parameters. The snippet path is set before
  // anything is rendered, so that the system's own file is not read.
  std::unique_ptr<TemplateContext> context(kelm::objects::ObjectPtr c = nullptr, kelm::objects::ObjectPtr p = nullptr) {
    auto out = std::make_unique<TemplateContext>(files_, depot(), std::move(c), nullptr, nullptr, std::move(p));
    out->default_product_snippet_path = snippet_;
    return out;
  }
  // Fills just the first two members of the state; the others keep their defaults, so it counts as
  // existing and not as set by the client.
  void add(TemplateContext& ctx, std::string id, List values) {
    ctx.config_states.add({std::move(id), std::move(values)});
  }

  kelm::testing::TempDir dir_;
  // Initialized from `dir_`, which must stay declared before it. The path alone creates nothing:
  // the file exists only in a test that writes it, and the missing-file case depends on that.
  std::filesystem::path snippet_ = dir_ / "kelm/kelm-linux-bootimage/grub.cfg";
  // Contexts keep a reference to this cache, so it has to outlive them.
  utils::FileCache files_;
};

TEST_F(TemplateContextTest, VariablesAndOperations) {
  // The %...% placeholders show which path rendered the snippet: product.grub_cfg() replaces them,
  // while grub.menu_entries() leaves them as they stand.
  kelm::testing::write_file(snippet_, "menuentry 'default {{ product.id }}' { linux %hostname% %domain% %lang% }\n");
  const auto fill = [this](TemplateContext& ctx) {
    add(ctx, "netboot.flag", {true});
    add(ctx, "netboot.off", {false});
    add(ctx, "netboot.ab", {"a", "b"});
    // Of these three values only the first becomes a menu entry; the empty text and the false are
    // skipped.
    add(ctx, "netboot.menu", {"menuentry {{ client.id }}", "", false});
    add(ctx, "netboot.linux-bootimage.cmdline.quiet", {true});
    add(ctx, "netboot.linux-bootimage.cmdline.lang", {"de"});
    add(ctx, "netboot.linux-bootimage.cmdline.video", {"vesa:ywrap", "mtrr"});
    add(ctx, "netboot.linux-bootimage.cmdline.title", {"a b"});
    add(ctx, "clientconfig.configserver.url", {"https://conf:4447/"});
    // Differs from the "de" of the cmdline.lang config state, so the expected de_DE proves that
    // %lang% is taken from the product property.
    ctx.product_property_states.add({"lang", {"de_DE"}});
  };
  // Lists print with escaped brackets and quotes because they land outside GRUB quotes. In the
  // wildcard case prefixes are cut in turn: netboot.linux-bootimage.cmdline.quiet loses
  // "netboot.", then "linux-bootimage.", leaving cmdline.quiet. There ab comes first because
  // states keep insertion order, whatever the order of the patterns. An empty config_id_prefix
  // leaves out the config states altogether instead of matching all of them.
  const struct {
    const char* name;
    const char* text;
    const char* out;
    bool with_client = true;
    const char* pxe_template = "";
  } cases[] = {
      {"missing state", "[{{ config_states['x.y'] }}|{{ config_states['x.y'].exists }}|{{ config_states['x.y'].value }}|"
                        "{{ config_states['x.y'].str_values }}|{% if config_states['x.y'] %}t{% else %}f{% endif %}]",
       "[|False||\\[\\]|f]"},
      {"true state", "{{ config_states['netboot.flag'] }} {{ config_states['netboot.flag'].str_value }} "
                     "{% if config_states['netboot.flag'] %}yes{% endif %}",
       "True True yes"},
      {"false state", "{{ config_states['netboot.off'] }}[{{ config_states['netboot.off'].str_value }}]"
                      "{% if not config_states['netboot.off'] %}no{% endif %}{{ config_states['netboot.off'].bool_value }}",
       "False[]noFalse"},
      {"joined texts", "{{ config_states['netboot.ab'] }} {{ config_states['netboot.ab'].str_values }}",
       "a,b \\[\\'a\\', \\'b\\'\\]"},
      {"undefined rules", "[{{ nothing }}{{ client.noSuchField }}{{ config_states.nothing }}]", "[]"},
      {"objects", "{{ depot.id }} {{ depot.ipAddress }} {{ client.hardwareAddress }} {{ product.id }}-"
                  "{{ product.productVersion }}-{{ product.product.packageVersion }}",
       "depot.example.org 192.0.2.1 00:11:22:33:44:55 win10-1.0-2"},
      {"no client", "[{{ client }}{% if client %}c{% endif %}{% if product %}p{% endif %}]", "[]", false},
      {"by prefix", "{% for id in config_states.get_by_prefix('netboot.linux-bootimage.cmdline.') %}{{ id }};{% endfor %}",
       "netboot.linux-bootimage.cmdline.quiet;netboot.linux-bootimage.cmdline.lang;"
       "netboot.linux-bootimage.cmdline.video;netboot.linux-bootimage.cmdline.title;"},
      {"states cmdline",
       "{{ config_states.cmdline('netboot.linux-bootimage.cmdline.*', "
       "remove_prefix='netboot.linux-bootimage.cmdline.') }}",
       "quiet lang=de video=vesa:ywrap,mtrr title=\"a b\""},
      {"states cmdline wildcards", "{{ config_states.cmdline(['*cmdline.[lq]*', 'netboot.a?'], ['netboot.', 'linux-bootimage.']) }}",
       "ab=a,b cmdline.quiet cmdline.lang=de"},
      {"bootimage cmdline",
       "{{ kelm_linux_bootimage.cmdline() }}",
       "quiet service=https://conf:4447/rpc host_id=pc1.site.example.org hn=pc1 dn=site.example.org "
       "macaddress=00:11:22:33:44:55 product=win10 lang=de video=vesa:ywrap,mtrr title=\"a b\""},
      {"bootimage cmdline without prefix", "{{ kelm_linux_bootimage.cmdline(config_id_prefix='') }}",
       "service=https://conf:4447/rpc host_id=pc1.site.example.org hn=pc1 dn=site.example.org "
       "macaddress=00:11:22:33:44:55 product=win10"},
      {"default snippet", "{{ product.grub_cfg() }}",
       "menuentry 'default win10' { linux pc1 site.example.org de_DE }", true, "install3264"},
      {"own snippet", "{{ product.grub_cfg() }}", "own pc1.site.example.org pc1.site.example.org", true,
       "own %fqdn% {{ client.id }}"},
  };
  for (const auto& c : cases) {
    // A new context per case, so no case sees what another left behind. `with_client` governs the
    // product too.
    auto ctx = context(c.with_client ? client() : nullptr, c.with_client ? product(c.pxe_template) : nullptr);
    fill(*ctx);
    EXPECT_EQ(ctx->render(c.text), c.out) << c.name;
  }
  auto ctx = context(client(), product(""));
  fill(*ctx);
  ctx->grub.primary_menu_entries = {"first {{ depot.id }}"};
  const std::string entries = "first depot.example.org|menuentry 'default win10' { linux %hostname% %domain% %lang% }|"
                              "menuentry pc1.site.example.org|";
  // The loop runs twice within one rendering: if menu_entries() appended to the primary entries
  // instead of to a copy, the second pass would be longer than the first.
  EXPECT_EQ(ctx->render("{% for e in grub.menu_entries('netboot.menu') %}{{ e }}|{% endfor %}"
                        "{% for e in grub.menu_entries('netboot.menu') %}{{ e }}|{% endfor %}"),
            entries + entries);
  EXPECT_EQ(ctx->grub.primary_menu_entries.size(), 1U);
  // Still the nine states that fill added.
  EXPECT_EQ(ctx->config_states.states().size(), 9U);
}

TEST_F(TemplateContextTest, PrintedValuesAndPlaceholdersAreGrubData) {
  // Prints the same two values inside double quotes and as bare words, since the escapes differ:
  // within quotes ";" and "}" stay as they are, outside they need a backslash. Spaces are left
  // alone in both places.
  auto ctx = context(client(), product("menuentry \"%lang% {{ config_states['netboot.t'] }}\" {\n"
                                       "\tlinux /v lang=%lang% t={{ config_states['netboot.t'] }}\n}"));
  add(*ctx, "netboot.t", {"x\"; }"});
  ctx->product_property_states.add({"lang", {"de\" ; reboot } $(x)"}});
  // The values are escaped once, while the snippet is rendered. The outer template inserts the
  // finished snippet as script; escaping it again would break its own quotes and braces.
  EXPECT_EQ(ctx->render("{{ product.grub_cfg() }}"),
            "menuentry \"de\\\" ; reboot } \\$(x) x\\\"; }\" {\n"
            "\tlinux /v lang=de\\\" \\; reboot \\} \\$\\(x\\) t=x\\\"\\; \\}\n}");
  // Host credentials are out of every template's reach.
  auto keyed = std::make_unique<TemplateContext>(
      files_, make("KelmDepotserver", {{"id", "depot.example.org"}, {"kelmHostKey", "0123456789abcdef0123456789abcdef"}}),
      make("KelmClient", {{"id", "pc1.example.org"}, {"kelmHostKey", "fedcba9876543210fedcba9876543210"},
                          {"oneTimePassword", "0011"}}));
  // The fields are set on the objects, yet they print like undefined names, as nothing.
  EXPECT_EQ(keyed->render("[{{ depot.kelmHostKey }}{{ client.kelmHostKey }}{{ client.oneTimePassword }}]"), "[]");
}

TEST_F(TemplateContextTest, BootimageCommandLine) {
  // The loglevel state is "3" in every case but shows up only where splash is false. Trailing
  // slashes of the service address are dropped before "/rpc" is added, and an address that already
  // ends in "/rpc" stays as it is.
  const struct {
    List splash;
    const char* service;
    const char* out;
  } cases[] = {
      {{true}, "", "quiet splash"},
      {{false}, "", "quiet loglevel=3"},
      {{true}, "https://conf:4447/rpc", "quiet splash service=https://conf:4447/rpc"},
      {{true}, "https://conf:4447//", "quiet splash service=https://conf:4447/rpc"},
  };
  for (const auto& c : cases) {
    auto ctx = context();
    // A false value gives no parameter at all, not "ssh=false".
    add(*ctx, "netboot.linux-bootimage.cmdline.ssh", {false});
    add(*ctx, "netboot.linux-bootimage.cmdline.loglevel", {"3"});
    add(*ctx, "netboot.linux-bootimage.cmdline.splash", c.splash);
    // Added last but expected first: the parameters are sorted by cmdline_param_position(), not by
    // the order of the states.
    add(*ctx, "netboot.linux-bootimage.cmdline.quiet", {true});
    // Tests the first character: for an empty text no state is added, so the service parameter is
    // missing.
    if (*c.service) add(*ctx, "clientconfig.configserver.url", {c.service});
    EXPECT_EQ(ctx->kelm_linux_bootimage.cmdline(), c.out) << c.service;
  }
  // Additional parameters: the context's own, then the call's; a name keeps its place.
  auto ctx = context(client());
  add(*ctx, "netboot.linux-bootimage.cmdline.lang", {"de"});
  ctx->kelm_linux_bootimage.additional_cmdline_params = {{"pckey", "0123abcd"}, {"lang", "fr"}};
  // lang goes from "de" to "fr" to the list and still stands before pckey, where the config state
  // first put it. quiet arrives last, with the call, and moves to the front by its position. The
  // comma between the list's elements stays outside the quotes of "x y".
  EXPECT_EQ(ctx->kelm_linux_bootimage.cmdline(Map{{"lang", List{"en", "x y"}}, {"quiet", true}}),
            "quiet host_id=pc1.site.example.org hn=pc1 dn=site.example.org macaddress=00:11:22:33:44:55 "
            "lang=en,\"x y\" pckey=0123abcd");
  // The password hash of "pwh" is written with escaped "$" inside quotes.
  auto hashed = context();
  add(*hashed, "netboot.linux-bootimage.cmdline.pwh", {"secret"});
  const std::string line = hashed->kelm_linux_bootimage.cmdline();
  // The salt is new for each hash, so only the method prefix and the closing quote can be
  // compared.
  EXPECT_THAT(line, ::testing::StartsWith("pwh=\"\\$6\\$"));
  EXPECT_EQ(line.back(), '"');
  // A value that is a hash already passes unchanged.
  auto prehashed = context();
  // No new salt is drawn here, so the whole line can be compared; only the "$" signs gain a
  // backslash.
  add(*prehashed, "netboot.linux-bootimage.cmdline.pwh", {"$6$rounds=5000$ab./$cd./"});
  EXPECT_EQ(prehashed->kelm_linux_bootimage.cmdline(), "pwh=\"\\$6\\$rounds=5000\\$ab./\\$cd./\"");
}

// Only a leading boolean decides about the whole parameter: {false, "x"} gives nothing, while a
// false further back is dropped like an empty text. In the "a" case "y,z" is quoted so that its
// comma does not read as a separator, and "$1" so that GRUB does not expand it.
TEST(CmdlineParamTest, RendersOneParameter) {
  const struct {
    const char* name;
    Value values;
    std::optional<std::string> out;
  } cases[] = {
      {"quiet", List{true}, "quiet"},
      {"quiet", true, "quiet"},
      {"ssh", List{false, "x"}, std::nullopt},
      {"video", List{"vesa:ywrap", "mtrr"}, "video=vesa:ywrap,mtrr"},
      {"lang", List{""}, std::nullopt},
      {"lang", List{}, std::nullopt},
      {"a", List{"", "x", Value(), false, "y,z", "$1"}, "a=x,\"y,z\",\"\\$1\""},
      // Every element is one GRUB word: quoted with GRUB's own escapes when it holds more than
      // plain characters.
      {"b", List{"x;reboot", "a\"b", "c\\", "${root}", "}", "#"},
       "b=\"x;reboot\",\"a\\\"b\",\"c\\\\\",\"\\${root}\",\"}\",\"#\""},
      {"n", "text", "n=text"},
  };
  for (const auto& c : cases) EXPECT_EQ(cmdline_param_to_string(c.name, c.values), c.out) << c.name;
}

// A name is written unquoted: one that is not a plain kernel parameter name (a client may pick the
// config ids of its own states) is left out, with a warning, and the rest of the line stays.
TEST_F(TemplateContextTest, KernelParameterNamesThatAreNoPlainWordsAreLeftOut) {
  // "=" is allowed in a name, so a complete "console=ttyS0" can be switched on with a plain true.
  EXPECT_EQ(cmdline_param_to_string("console=ttyS0", List{true}), "console=ttyS0");
  EXPECT_EQ(cmdline_param_to_string("rd.luks-uuid_1:x/y", List{"v"}), "rd.luks-uuid_1:x/y=v");
  // Covers quotes, separators, a space, a line break, the empty name and a letter outside ASCII.
  // The name is refused whether the value is a text or true.
  for (const std::string name : {"q{}", "a\"", "x;y", "a b", "$x", "a\\b", "", "caf\xc3\xa9", "a\nb", "a'b", "#"}) {
    kelm::testing::LogCapture log("vozarerid.boot");
    EXPECT_EQ(cmdline_param_to_string(name, List{"v"}), std::nullopt) << name;
    EXPECT_EQ(cmdline_param_to_string(name, List{true}), std::nullopt) << name;
    const std::string warning = "Kernel parameter " + kelm::types::repr(Value(name)) +
                                " is left out of the command line: a name holds letters, digits and "
                                "\"-_.:/=+@%~^!\" only";
    EXPECT_TRUE(log.contains(kelm::logging::WARNING, warning)) << name;
  }
  auto ctx = context();
  add(*ctx, "netboot.linux-bootimage.cmdline.quiet", {true});
  add(*ctx, "netboot.linux-bootimage.cmdline.x\"", {true});
  add(*ctx, "netboot.linux-bootimage.cmdline.y\"", {true});
  // Shows why names are checked although values are quoted. Written out, x" would open a string,
  // y" close it, z" open another and the quote before the value close that one, leaving "; linux
  // ..." outside quotes as a command of its own.
  add(*ctx, "netboot.linux-bootimage.cmdline.z\"", {"; linux (http,198.51.100.1)/evil ; echo"});
  add(*ctx, "netboot.x.q{}", {"1"});
  add(*ctx, "netboot.x.lang", {"de"});
  add(*ctx, "netboot.t", {"it's"});
  // Both ways to build a command line drop such names. The echo on the next line checks that
  // quoting is still tracked correctly afterwards: GRUB has no escape within single quotes, so the
  // quote is closed, written as \' and opened again.
  EXPECT_EQ(ctx->render("linux /v {{ kelm_linux_bootimage.cmdline() }} {{ config_states.cmdline('netboot.x.*', "
                        "remove_prefix='netboot.x.') }}\necho '{{ config_states['netboot.t'] }}'"),
            "linux /v quiet lang=de\necho 'it'\\''s'");
}

// Script made here that lands inside an administrator's quotes is data there like any value: it
// cannot close the quotes it stands in.
TEST_F(TemplateContextTest, CommandLinesInsideQuotesAreData) {
  // The same command line is rendered bare, in single quotes and in double quotes. Its values hold
  // one kind of quote each, so that each surrounding has something to escape.
  auto ctx = context();
  add(*ctx, "netboot.linux-bootimage.cmdline.a", {"x'; reboot; '"});
  add(*ctx, "netboot.linux-bootimage.cmdline.b", {"y\"; reboot; \""});
  EXPECT_EQ(ctx->render("linux /v {{ kelm_linux_bootimage.cmdline() }}"),
            "linux /v a=\"x'; reboot; '\" b=\"y\\\"; reboot; \\\"\"");
  EXPECT_EQ(ctx->render("echo '{{ kelm_linux_bootimage.cmdline() }}'"),
            "echo 'a=\"x'\\''; reboot; '\\''\" b=\"y\\\"; reboot; \\\"\"'");
  // Both the quotes and the backslashes of the finished line are escaped, so the \" within b
  // becomes \\\" here.
  EXPECT_EQ(ctx->render("echo \"{{ kelm_linux_bootimage.cmdline() }}\""),
            "echo \"a=\\\"x'; reboot; '\\\" b=\\\"y\\\\\\\"; reboot; \\\\\\\"\\\"\"");
}

TEST(TemplateContextStateTest, PasswordHashes) {
  // Wraps one value in a state and hashes it, with the same defaults as password_hash().
  const auto hash = [](Value value, std::string_view method = "SHA512", std::string_view format = "SHADOW") {
    return TemplateContextConfigState{"pw", List{std::move(value)}}.password_hash(method, format);
  };
  const auto first = hash("secret");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("$6$"));
  // A new salt each time: hashing the same text twice must not give the same result.
  EXPECT_NE(*hash("secret"), *first);
  EXPECT_EQ(hash(*first), first);
  // Method and format names are accepted in any of the spellings used here, lower case or mixed. A
  // finished GRUB hash passes even with sha512, a method that cannot create one, as a later check
  // shows.
  EXPECT_EQ(hash("grub.pbkdf2.sha512.10000.aa.bb", "sha512", "grub"), "grub.pbkdf2.sha512.10000.aa.bb");
  EXPECT_TRUE(hash("secret", "pbkdf2-sha512", "Grub")->starts_with("grub.pbkdf2.sha512."));
  EXPECT_EQ(hash(true), std::nullopt);
  EXPECT_EQ(hash(""), std::nullopt);
  EXPECT_EQ(TemplateContextConfigState{"pw"}.password_hash(), std::nullopt);
  // The method is read from the hash's own prefix. Refusing it keeps the hash from being hashed
  // again as if it were a password.
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::ValueError>([&] { (void)hash("$2b$12$abcdefgh"); }),
            "Password is already hashed with method 2b, but SHA512 is requested");
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::ValueError>([&] { (void)hash("x", "MD5"); }),
            "'MD5' is not a valid HashingAlgorithm");
  // The expected message comes from the crypto function itself, so this checks that its error
  // passes through unchanged, without repeating the wording.
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::ValueError>([&] { (void)hash("x", "SHA512", "GRUB"); }),
            kelm::testing::error_of<kelm::exceptions::ValueError>([] {
              (void)kelm::crypto::create_password_hash("x", kelm::crypto::HashingAlgorithm::SHA512, std::nullopt,
                                                       kelm::crypto::PasswordHashFormat::GRUB);
            }));
  // With the same defaults "secret" is hashed, so it is the length of 65 characters that is
  // refused.
  EXPECT_THROW((void)hash(std::string(65, 'x')), kelm::exceptions::ValueError);
}

TEST_F(TemplateContextTest, GrubSnippetFailures) {
  // No default snippet file.
  auto missing = context(client(), product("install-x64"));
  // "install-x64" asks for the default snippet, which this test never writes. The error names the
  // path so that an administrator can find what is missing.
  EXPECT_THAT(kelm::testing::error_of<kelm::exceptions::FileNotFoundError>(
                  [&] { (void)missing->render("{{ product.grub_cfg() }}"); }),
              ::testing::HasSubstr("Default grub config file '" + snippet_.string() + "' not found"));
  // A snippet that calls itself.
  kelm::testing::LogCapture log("vozarerid.boot");
  // The outer template enters grub_cfg(), whose snippet calls grub_cfg() again on the same
  // product; the second entry finds the first still running and fails instead of recursing without
  // end.
  auto recursive = context(client(), product("x {{ product.grub_cfg() }}"));
  EXPECT_EQ(kelm::testing::error_of<kelm::exceptions::ValueError>(
                [&] { (void)recursive->render("{{ product.grub_cfg() }}"); }),
            "Recursion detected in product specific GRUB config template");
  EXPECT_TRUE(log.contains(kelm::logging::ERROR,
                           "Recursion detected in product specific GRUB config template for product 'win10': "
                           "x {{ product.grub_cfg() }}\n"));
  // The guard is released: a second snippet call of the same context works.
  auto twice = context(client(), product("p"));
  EXPECT_EQ(twice->render("{{ product.grub_cfg() }}{{ product.grub_cfg() }}"), "pp");
  // An undefined value in the snippet is logged with the snippet and the variables.
  auto undefined = context(nullptr, product("{{ client.id.x }}"));
  // Printing an undefined value gives nothing, but reading a field of one is an error: without a
  // client, client.id is undefined and ".x" on it throws.
  EXPECT_THROW((void)undefined->render("{{ product.grub_cfg() }}"), kelm::utils::UndefinedError);
  bool logged = false;
  // The capture also holds the recursion error from above, so the records are searched for one
  // that fits. Only the start of the message and the part with template and context are compared,
  // not the error text between them.
  for (const auto& record : log.at_least(kelm::logging::ERROR)) {
    logged = logged || (record.message.starts_with("Error rendering grub config template for product 'win10': ") &&
                        record.message.find("\nTemplate:\n{{ client.id.x }}\n\nContext:\ndepot = ") != std::string::npos);
  }
  EXPECT_TRUE(logged);
}

TEST(BootConfigRecordTest, TravelsAsSixKeys) {
  // Absent fields must still appear as keys with a null value, so that a receiver finds the same
  // six keys for each result.
  const BootConfig config{"depot.example.org", "pc1.example.org", std::nullopt, "192.0.2.1", std::nullopt, std::nullopt};
  EXPECT_EQ(kelm::types::repr(Value(config.to_map())),
            "{'depot_id': 'depot.example.org', 'client_id': 'pc1.example.org', 'product_id': None, "
            "'pxe_boot_server': '192.0.2.1', 'pxe_boot_filename': None, 'grub_config': None}");
}

}  // namespace
}  // namespace vozarerid::backend::boot
