/*
 * Leads an administrator through login attempts on the console. test_main picks the dialog by
 * name; each dialog loops over asking for its values, building the authentication object,
 * authenticating and reading the groups, and shows an error without leaving the loop. Every prompt
 * goes through ask_text, which throws TestInterrupted when the input has ended; that passes
 * through the loops up to test_main, which turns it into exit code 1.
 */
#include "server/auth/test_command.hpp"

#include <exception>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/exceptions/errors.hpp"
#include "common/logging/logger.hpp"
#include "common/logging/secret_filter.hpp"
#include "server/auth/ldap_authentication.hpp"
#include "server/auth/pam_authentication.hpp"

namespace vozarerid::auth {
namespace {

using kelm::logging::Console;
using kelm::logging::escape_markup;

kelm::logging::KELMLogger& test_command_log() { return kelm::logging::get_logger("vozarerid"); }

// "  bob\n" has its first other character at 2 and its last at 4, which gives 3 characters. Text
// of blanks alone returns early, because substr would throw for npos as its start.
std::string trimmed_answer(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// Whether the input has ended is known only after the prompt, so the answer of that last call is
// dropped. Blanks around an answer are cut off, in passwords too.
std::string ask_text(Console& console, std::string_view question, std::string_view default_value = {}, bool hidden = false) {
  std::string answer = trimmed_answer(console.prompt(question, default_value, hidden));
  if (console.input_ended()) throw TestInterrupted();
  return answer;
}

// The password is registered with the secret filter before any login uses it, so the filter knows
// it by the time show_failure logs an error.
std::string ask_hidden(Console& console, std::string_view question) {
  std::string password = ask_text(console, question, {}, true);
  if (!password.empty()) kelm::logging::secret_filter().add_secrets({password});
  return password;
}

// y or n; without a default an empty answer asks again.
bool ask_choice(Console& console, std::string_view question, std::string_view default_value = {}) {
  // The backslash keeps the console from reading "[y/n]" as markup; the terminal shows "Test
  // again? [y/n]".
  const std::string text = fmt::format("{} \\[y/n]", question);
  for (;;) {
    // Only the exact letters end the loop: "Y" or "yes" asks again. The end of the input leaves it
    // through the exception of ask_text.
    const std::string answer = ask_text(console, text, default_value);
    if (answer == "y") return true;
    if (answer == "n") return false;
    console.print("[red]Please select one of the available options[/red]");
  }
}

// The set is ordered, so the names come out sorted, as in "kelmadmin, staff".
std::string joined_groups(const std::set<std::string>& groups) { return fmt::format("{}", fmt::join(groups, ", ")); }

// Logs the failure with its trace and shows it.
void show_failure(Console& console, std::string_view method, const std::exception& error) {
  // current_exception() gives the error only while it is being handled, so this function must be
  // called from within a catch block.
  test_command_log().log_exception(kelm::logging::ERROR, std::current_exception(), "{} authentication failed: {}", method,
                      error.what());
  // The error text may contain square brackets, which the console would take for markup; the log
  // gets the text as it is.
  console.print(fmt::format("[bold][red]{} authentication failed: {}[/red][/bold]", method, escape_markup(error.what())));
}

}  // namespace

// `failed` starts anew in each round, so the exit code tells about the last attempt: a failure
// followed by a success returns 0.
int test_pam_auth(Console& console, const std::vector<std::string>& disabled_auth_methods) {
  for (;;) {
    console.print("[bold]Testing PAM authentication[/bold]");
    bool failed = false;
    try {
      // Built inside the try block and before the prompts: if the constructor throws, the failure
      // is shown without asking for a name.
      PAMAuthentication pam(std::nullopt, disabled_auth_methods);
      const std::string username = ask_text(console, "Enter username");
      const std::string password = ask_hidden(console, "Enter password");
      pam.authenticate(username, password);
      const auto groups = pam.get_groupnames(username);
      console.print(fmt::format("[bold][green]PAM authentication successful (groups: {})[/green][/bold]",
                                escape_markup(joined_groups(groups))));
    } catch (const TestInterrupted&) {
      // TestInterrupted has no base class, so the handler below would not take it; this one keeps
      // that true should it ever derive from std::exception.
      throw;
    } catch (const std::exception& error) {
      failed = true;
      show_failure(console, "PAM", error);
    }
    // Has no default, so an empty line asks again, unlike in the LDAP dialog, where it means "n".
    if (!ask_choice(console, "Test again?")) return failed ? 1 : 0;
  }
}

int test_ldap_auth(Console& console, kelm::config::KelmConfig& global,
                   const std::vector<std::string>& disabled_auth_methods) {
  // These four start with the configured values and live outside the loop, so the answers of one
  // round become the defaults of the next.
  std::string url = global.get_text("ldap_auth", "ldap_url");
  std::string bind_user = global.get_text("ldap_auth", "bind_user");
  std::string group_filter = global.get_text("ldap_auth", "group_filter");
  bool use_member_of_rdn = global.get_bool("ldap_auth", "use_member_of_rdn");
  // Is not reset between rounds: one failed login makes the exit code 1 even if later ones
  // succeed.
  bool any_failed = false;
  for (;;) {
    console.print("[bold]Testing LDAP authentication[/bold]");
    console.print("[bold]- LDAP URL[/bold]");
    console.print("  Examples:");
    console.print("    Active Directory / Samba 4");
    console.print("      ldaps://ad.company.tld/dc=company,dc=tld");
    console.print("    OpenLDAP");
    console.print("      ldap://ldap.company.tld:389/dc=company,dc=tld");
    console.print("      ldaps://192.168.1.10/ou=Users,dc=company,dc=tld");
    if (!url.empty()) {
      console.print("  LDAP URL from kelm.conf:");
      console.print("  " + escape_markup(url));
    }
    const std::string answer = ask_text(console, "  Enter LDAP URL", url);
    std::string base_dn;
    try {
      // A temporary object that only parses the URL and yields its base DN; no login is tried with
      // it.
      base_dn = LDAPAuthentication(answer).base_dn();
    } catch (const std::exception& error) {
      // An exception may carry an empty text, which would leave nothing after the colon.
      const std::string text = *error.what() ? error.what() : "Parse error";
      console.print(fmt::format("[bold][red]Invalid LDAP URL: {}[/red][/bold]", escape_markup(text)));
      // Starts the round again before `url` is changed, so the last valid URL stays the default. A
      // mistyped URL does not count as a failed attempt.
      continue;
    }
    url = answer;
    // Only a warning: the round goes on, since a bind template without {base} can do without it.
    if (base_dn.empty()) {
      console.print(fmt::format("[bold][yellow]Warning: Base DN missing in LDAP URL '{}'[/yellow][/bold]", escape_markup(url)));
    }

    console.print("[bold]- Bind user (template)[/bold]");
    // These texts do not pass through fmt::format, which would take {base} and {username} for
    // fields of its own.
    console.print("  [cyan]{base}[/cyan] will be replaced with the base DN from the LDAP URL.");
    console.print("  [cyan]{username}[/cyan] will be replaced with the username to authenticate.");
    console.print("  Examples:");
    console.print("    Active Directory / Samba 4");
    console.print("      {username}@company.tld");
    console.print("    OpenLDAP");
    console.print("      uid={username},ou=Users,dc=org,dc=tld");
    console.print("      uid={username},cn=Users,{base}");
    if (!bind_user.empty()) {
      console.print("  LDAP bind user template from kelm.conf:");
      console.print("  " + escape_markup(bind_user));
    }
    bind_user = ask_text(console, "  Enter bind user template", bind_user);

    console.print("[bold]- Group filter (optional)[/bold]");
    console.print("  The filter which is used when searching groups.");
    console.print("  Examples:");
    console.print("    (objectclass=group)");
    group_filter = ask_text(console, "  Enter group filter (optional)", group_filter);

    console.print("[bold]- Use memberOf RDN?[/bold]");
    console.print("  If active, the RDN of the [cyan]memberOf[/cyan] attribute will be used");
    console.print("  to get the group name, without searching the group.");
    // The prompt takes its default as text, so the current setting is turned into "y" or "n".
    use_member_of_rdn = ask_choice(console, "  Use memberOf RDN?", use_member_of_rdn ? "y" : "n");

    const std::string username = ask_text(console, "[bold]- Enter username[/bold]");
    const std::string password = ask_hidden(console, "[bold]- Enter password[/bold]");
    bool succeeded = false;
    try {
      // An empty answer is passed on as "not set" and not as an empty string.
      LDAPAuthentication ldap(url, bind_user.empty() ? std::nullopt : std::optional<std::string>(bind_user),
                              group_filter.empty() ? std::nullopt : std::optional<std::string>(group_filter),
                              use_member_of_rdn, disabled_auth_methods);
      ldap.authenticate(username, password);
      const auto groups = ldap.get_groupnames(username);
      console.print(fmt::format("[bold][green]LDAP authentication successful (groups: {})[/green][/bold]",
                                escape_markup(joined_groups(groups))));
      // Set only once the groups have been read as well: a login whose group lookup throws counts
      // as failed.
      succeeded = true;
    } catch (const TestInterrupted&) {
      throw;
    } catch (const std::exception& error) {
      any_failed = true;
      show_failure(console, "LDAP", error);
    }
    // The question comes only after a success, so values that just failed are never offered for
    // writing. An empty answer writes nothing.
    if (succeeded && ask_choice(console, "Write values to kelm.conf?", "n")) {
      global.set("ldap_auth", "ldap_url", url);
      global.set("ldap_auth", "bind_user", bind_user);
      global.set("ldap_auth", "group_filter", group_filter);
      global.set("ldap_auth", "use_member_of_rdn", use_member_of_rdn, true);
    }
    if (!ask_choice(console, "Test again?", "n")) return any_failed ? 1 : 0;
  }
}

// An unknown name throws ValueError, which the handler here does not catch, so it reaches the
// caller; only an interruption becomes exit code 1.
int test_main(const std::string& test_function, Console& console, kelm::config::KelmConfig& global,
              const std::vector<std::string>& disabled_auth_methods) {
  try {
    if (test_function == "pam_auth") return test_pam_auth(console, disabled_auth_methods);
    if (test_function == "ldap_auth") return test_ldap_auth(console, global, disabled_auth_methods);
    throw kelm::exceptions::ValueError(fmt::format("Invalid test function '{}'", test_function));
  } catch (const TestInterrupted&) {
    return 1;
  }
}

}  // namespace vozarerid::auth
