#pragma once
// The setup step "samba": the server's six file shares in Samba. On an ordinary server missing
// sections and options are added to "/etc/samba/smb.conf" (below the fixed-path root) through the
// comment-preserving INI editor, options already there keep their values; on Univention Corporate
// Server the shares are share objects of the domain, made with `udm`. Samba is reloaded after a
// change. Blocking: the setup run's thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vozarerid::config {
class Config;
}

namespace vozarerid::setup {

inline constexpr const char* SMB_CONF = "/etc/samba/smb.conf";

// A share and its options ("available", "comment", "path", …) in the order they are written.
struct SambaShare {
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;
  std::optional<std::string> option(std::string_view name) const;
};

// The share table; `depot_user` is named in the invalid users of three shares.
std::vector<SambaShare> samba_shares(const std::string& depot_user);

// The smb.conf text with the missing shares and options added ("acl allow execute always" left
// out with `samba3`); none when nothing was missing. Raises for a text the INI editor refuses.
std::optional<std::string> patch_smb_conf(const std::string& text, const std::vector<SambaShare>& shares, bool samba3);

// `smbd -V` prints a version text beginning "version 3" (any case); cached.
bool is_samba3();
// The first "samba", "smb" or "smbd" unit of `systemctl list-unit-files`, else "smbd"; cached.
std::string get_smbd_service_name();
// The unit named in `systemctl list-unit-files` output; "smbd" when none.
std::string smbd_service_name_of(std::string_view unit_files);
// `systemctl reload <service>`; failures are only logged.
void reload_samba();
// Forgets the cached answers (tests).
void clear_samba_cache();

// Re-creates the share in the domain, owned by `run_as_user`, when its
// "/etc/samba/shares.conf.d/<name>" (below the fixed-path root) differs from the row in one of its
// options; true when it did. Outside UCS: false.
bool setup_ucs_samba_share(const SambaShare& share, const std::string& run_as_user,
                           const std::optional<std::string>& ucs_admin_dn = std::nullopt,
                           const std::optional<std::string>& ucs_password = std::nullopt);

void setup_samba(config::Config& config, bool interactive = false);

}  // namespace vozarerid::setup
