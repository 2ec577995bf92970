#pragma once
// The Windows layer's view of the operating system: the few Windows API calls its operations
// make, under names of our own, with plain C++ types and the numeric constants the layer uses.
// The layer takes the facade as a constructor argument; this base class is the facade of a
// system without the Windows API, on which every call fails with NotImplementedError. Tests hand
// in a scripted facade of their own.
//
// A call that the system refuses raises WindowsError with the system's error number.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "legacy/system/layer.hpp"

namespace kelm::legacy::system::windows {

// A failed Windows call: its name, the system's error number and text.
class WindowsError : public kelm::system::SystemError {
 public:
  WindowsError(std::uint32_t winerror, const std::string& function, const std::string& text)
      : kelm::system::SystemError("(" + std::to_string(winerror) + ", '" + function + "', '" + text + "')"),
        winerror_(winerror) {}
  std::uint32_t winerror() const noexcept { return winerror_; }

 private:
  std::uint32_t winerror_;
};

// An open registry key, token or other object of the system.
using Handle = std::uint64_t;

// The predefined registry root keys.
inline constexpr Handle HKEY_CURRENT_USER = 0x80000001U;
inline constexpr Handle HKEY_LOCAL_MACHINE = 0x80000002U;

// Registry access rights and views.
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;

// Registry value kinds.
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Token rights and privilege attributes.
inline constexpr std::uint32_t TOKEN_QUERY = 0x0008;
inline constexpr std::uint32_t TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr std::uint32_t SE_PRIVILEGE_ENABLED = 0x0002;
inline constexpr const char* SE_SHUTDOWN_NAME = "SeShutdownPrivilege";

// Drives and network connections.
inline constexpr std::uint32_t DRIVE_NO_ROOT_DIR = 1;
inline constexpr std::uint32_t RESOURCETYPE_DISK = 1;
inline constexpr std::uint32_t CONNECT_UPDATE_PROFILE = 1;
inline constexpr std::uint32_t ERROR_NOT_CONNECTED = 2250;

// Local accounts.
inline constexpr std::uint32_t USER_PRIV_USER = 1;
inline constexpr std::uint32_t UF_SCRIPT = 0x0001;
inline constexpr std::uint32_t UF_NORMAL_ACCOUNT = 0x0200;
inline constexpr std::uint32_t SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr std::uint32_t DOMAIN_ALIAS_RID_ADMINS = 544;

// The data of a registry value with its kind: text (REG_SZ, REG_EXPAND_SZ), a number
// (REG_DWORD, REG_QWORD), texts (REG_MULTI_SZ) or bytes (REG_BINARY and any other kind).
struct RegistryData {
  std::uint32_t type = REG_SZ;
  std::variant<std::string, std::uint64_t, std::vector<std::string>, types::Bytes> data;
  bool operator==(const RegistryData&) const = default;
};

// The fields of a calendar time the system clock is set from (UTC).
struct SystemTime {
  int year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0, milliseconds = 0;
  bool operator==(const SystemTime&) const = default;
};

struct DiskFreeSpace {
  std::uint64_t sectors_per_cluster = 0;
  std::uint64_t bytes_per_sector = 0;
  std::uint64_t free_clusters = 0;
  std::uint64_t total_clusters = 0;
};

// A network resource to connect to a local name.
struct NetResource {
  std::uint32_t type = RESOURCETYPE_DISK;
  std::string local_name;
  std::string remote_name;
  std::optional<std::string> provider;
  bool operator==(const NetResource&) const = default;
};

// A new local account at level 1.
struct UserInfo1 {
  std::string name;
  std::string password;
  std::uint32_t privilege = USER_PRIV_USER;
  std::optional<std::string> home_dir;
  std::uint32_t flags = 0;
  bool operator==(const UserInfo1&) const = default;
};

// Session protocols and states.
inline constexpr std::uint32_t WTS_PROTOCOL_TYPE_CONSOLE = 0;
inline constexpr std::uint32_t WTS_PROTOCOL_TYPE_ICA = 1;
inline constexpr std::uint32_t WTS_PROTOCOL_TYPE_RDP = 2;
inline constexpr std::uint32_t WTSActive = 0;
inline constexpr std::uint32_t WTSConnected = 1;
inline constexpr std::uint32_t WTSConnectQuery = 2;
inline constexpr std::uint32_t WTSShadow = 3;
inline constexpr std::uint32_t WTSDisconnected = 4;
inline constexpr std::uint32_t WTSIdle = 5;
inline constexpr std::uint32_t WTSListen = 6;
inline constexpr std::uint32_t WTSReset = 7;
inline constexpr std::uint32_t WTSDown = 8;
inline constexpr std::uint32_t WTSInit = 9;

// One session as the session enumeration lists it.
struct SessionEntry {
  std::uint32_t session_id = 0;
  std::string win_station_name;
  std::uint32_t state = WTSActive;
};

// Processes, tokens and desktops.
inline constexpr std::uint32_t PROCESS_TERMINATE = 0x0001;
inline constexpr std::uint32_t MAXIMUM_ALLOWED = 0x02000000;
inline constexpr std::uint32_t TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr std::uint32_t TOKEN_DUPLICATE = 0x0002;
inline constexpr std::uint32_t TOKEN_READ = 0x20008;
inline constexpr std::uint32_t TOKEN_WRITE = 0x200E0;
inline constexpr std::uint32_t SecurityIdentification = 1;
inline constexpr std::uint32_t TokenPrimary = 1;
inline constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr std::uint32_t CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr std::uint32_t CREATE_NO_WINDOW = 0x08000000;
inline constexpr std::uint32_t DACL_SECURITY_INFORMATION = 0x00000004;
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
inline constexpr const char* SE_DEBUG_NAME = "SeDebugPrivilege";

// Logons and process start-up.
inline constexpr std::uint32_t LOGON32_LOGON_INTERACTIVE = 2;
inline constexpr std::uint32_t LOGON32_LOGON_NEW_CREDENTIALS = 9;
inline constexpr std::uint32_t LOGON32_PROVIDER_DEFAULT = 0;
inline constexpr std::uint32_t STARTF_USESHOWWINDOW = 0x0001;
inline constexpr std::uint32_t STARTF_USESTDHANDLES = 0x0100;
inline constexpr std::uint16_t SW_NORMAL = 1;
inline constexpr std::uint32_t DF_ALLOWOTHERACCOUNTHOOK = 0x0001;

// How a new process starts: the startup record's flags, show state and desktop
// ("<window station>\\<desktop>"), and its environment (none: the caller's).
struct StartupInfo {
  std::string desktop;
  std::uint32_t flags = 0;
  std::uint16_t show_window = 0;
  std::optional<Environment> environment;
};

// One entry of a process snapshot: the id and the executable name as single-byte text
// (Windows-1252).
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_file;
};

// A started process: handles and ids.
struct ProcessInformation {
  Handle process = 0;
  Handle thread = 0;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
};

// Window messages.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;

// How a child's standard error is connected: the caller's, a pipe of its own, or the standard
// output's pipe.
enum class ErrorStream { inherit, pipe, join };

// The standard streams of a child started by create_child_process; an unpiped stream is the
// caller's.
struct ChildStdio {
  bool stdin_pipe = false;
  bool stdout_pipe = true;
  ErrorStream stderr_mode = ErrorStream::pipe;
  bool operator==(const ChildStdio&) const = default;
};

// A started child with the caller's ends of its pipes; the caller closes every handle.
struct ChildProcess {
  ProcessInformation process;
  std::optional<Handle> stdin_pipe;
  std::optional<Handle> stdout_pipe;
  std::optional<Handle> stderr_pipe;
};

// Access rights and access-control entries.
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t WRITE_OWNER = 0x00080000;
inline constexpr std::uint32_t DESKTOP_READOBJECTS = 0x0001;
inline constexpr std::uint32_t DESKTOP_CREATEWINDOW = 0x0002;
inline constexpr std::uint32_t DESKTOP_CREATEMENU = 0x0004;
inline constexpr std::uint32_t DESKTOP_HOOKCONTROL = 0x0008;
inline constexpr std::uint32_t DESKTOP_JOURNALRECORD = 0x0010;
inline constexpr std::uint32_t DESKTOP_JOURNALPLAYBACK = 0x0020;
inline constexpr std::uint32_t DESKTOP_ENUMERATE = 0x0040;
inline constexpr std::uint32_t DESKTOP_WRITEOBJECTS = 0x0080;
inline constexpr std::uint32_t DESKTOP_SWITCHDESKTOP = 0x0100;
inline constexpr std::uint32_t WINSTA_ENUMDESKTOPS = 0x0001;
inline constexpr std::uint32_t WINSTA_READATTRIBUTES = 0x0002;
inline constexpr std::uint32_t WINSTA_ACCESSCLIPBOARD = 0x0004;
inline constexpr std::uint32_t WINSTA_CREATEDESKTOP = 0x0008;
inline constexpr std::uint32_t WINSTA_WRITEATTRIBUTES = 0x0010;
inline constexpr std::uint32_t WINSTA_ACCESSGLOBALATOMS = 0x0020;
inline constexpr std::uint32_t WINSTA_EXITWINDOWS = 0x0040;
inline constexpr std::uint32_t WINSTA_ENUMERATE = 0x0100;
inline constexpr std::uint32_t WINSTA_READSCREEN = 0x0200;
inline constexpr std::uint32_t GENERIC_ALL = 0x10000000;
inline constexpr std::uint32_t GENERIC_EXECUTE = 0x20000000;
inline constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t ACL_REVISION = 2;
inline constexpr std::uint8_t ACCESS_ALLOWED_ACE_TYPE = 0;
inline constexpr std::uint8_t ACCESS_DENIED_ACE_TYPE = 1;
inline constexpr std::uint8_t SYSTEM_AUDIT_ACE_TYPE = 2;
inline constexpr std::uint8_t ACCESS_ALLOWED_OBJECT_ACE_TYPE = 5;
inline constexpr std::uint8_t ACCESS_DENIED_OBJECT_ACE_TYPE = 6;
inline constexpr std::uint8_t SYSTEM_AUDIT_OBJECT_ACE_TYPE = 7;
inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x01;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x02;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x04;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x08;
inline constexpr std::uint32_t SE_GROUP_LOGON_ID = 0xC0000000;

// One access-control entry; the object types belong to the object entry types, the audit
// switches to the audit types.
struct AccessEntry {
  std::uint8_t type = ACCESS_ALLOWED_ACE_TYPE;
  std::uint8_t flags = 0;
  std::uint32_t mask = 0;
  std::string sid;
  std::optional<std::string> object_type;
  std::optional<std::string> inherited_object_type;
  bool audit_success = false;
  bool audit_failure = false;
  bool operator==(const AccessEntry&) const = default;
};

// An access-control list: its revision and its entries in order.
struct AccessList {
  std::uint32_t revision = ACL_REVISION;
  std::vector<AccessEntry> entries;
  bool operator==(const AccessList&) const = default;
};

// One group of a token with its attributes.
struct TokenGroup {
  std::string sid;
  std::uint32_t attributes = 0;
};

// One adapter record as the IP helper lists it.
struct AdapterInfo {
  std::string adapter_name;
  std::string description;
  std::string address;  // the hardware address, as bytes
  std::uint32_t index = 0;
  std::vector<std::string> ip_addresses;
  std::vector<std::string> ip_masks;
  std::vector<std::string> gateways;
  bool dhcp_enabled = false;
  bool operator==(const AdapterInfo&) const = default;
};

// One row of the interface table: its description and its 32-bit octet counters.
struct InterfaceRow {
  std::string description;
  std::uint32_t in_octets = 0;
  std::uint32_t out_octets = 0;
};

// Performance data: the detail level of enumerations and the format of counter values.
inline constexpr std::uint32_t PERF_DETAIL_WIZARD = 400;
inline constexpr std::uint32_t PDH_FMT_LONG = 0x00000100;

// The elements a performance counter path is made of.
struct CounterPathElements {
  std::optional<std::string> machine;
  std::string object;
  std::optional<std::string> instance;
  std::optional<std::string> parent_instance;
  std::int32_t instance_index = -1;
  std::string counter;
  bool operator==(const CounterPathElements&) const = default;
};

// The counter and instance names of a performance object.
struct PerformanceObjectItems {
  std::vector<std::string> counters;
  std::vector<std::string> instances;
};

// One object a WMI query returns: its properties as texts (64-bit counters as decimal digits).
using WmiObject = std::map<std::string, std::string>;

class WinApi {
 public:
  WinApi() = default;
  virtual ~WinApi() = default;
  WinApi(const WinApi&) = delete;
  WinApi& operator=(const WinApi&) = delete;

  // System facts.
  virtual bool is_wow64_process() { unavailable("IsWow64Process"); }
  // The major and minor version number of the running system.
  virtual std::pair<int, int> windows_version() { unavailable("GetVersionEx"); }
  virtual std::string computer_name() { unavailable("GetComputerName"); }
  // The fully qualified name of the local host as the name resolver reports it.
  virtual std::string resolver_fqdn() { unavailable("getfqdn"); }
  virtual std::optional<std::string> environment_variable(const std::string& /*name*/) {
    unavailable("GetEnvironmentVariable");
  }

  // Registry.
  virtual Handle reg_open_key_ex(Handle /*key*/, const std::string& /*sub_key*/, std::uint32_t /*reserved*/,
                                 std::uint32_t /*access*/) {
    unavailable("RegOpenKeyEx");
  }
  virtual RegistryData reg_query_value_ex(Handle /*key*/, const std::string& /*value_name*/) {
    unavailable("RegQueryValueEx");
  }
  virtual Handle reg_create_key_ex(Handle /*key*/, const std::string& /*sub_key*/, std::uint32_t /*access*/) {
    unavailable("RegCreateKeyEx");
  }
  virtual void reg_set_value_ex(Handle /*key*/, const std::string& /*value_name*/, const RegistryData& /*data*/) {
    unavailable("RegSetValueEx");
  }
  virtual Handle reg_create_key(Handle /*key*/, const std::string& /*sub_key*/) { unavailable("RegCreateKey"); }
  virtual void reg_close_key(Handle /*key*/) { unavailable("RegCloseKey"); }

  // Privileges and power.
  virtual Handle open_process_token(std::uint32_t /*access*/) { unavailable("OpenProcessToken"); }
  // The locally unique identifier of the privilege on the local system.
  virtual std::uint64_t lookup_privilege_value(const std::string& /*name*/) { unavailable("LookupPrivilegeValue"); }
  virtual void adjust_token_privileges(Handle /*token*/, bool /*disable_all*/, std::uint64_t /*luid*/,
                                       std::uint32_t /*attributes*/) {
    unavailable("AdjustTokenPrivileges");
  }
  virtual void close_handle(Handle /*handle*/) { unavailable("CloseHandle"); }
  virtual void initiate_system_shutdown(const std::string& /*message*/, std::int64_t /*timeout*/,
                                        bool /*force_apps_closed*/, bool /*reboot*/) {
    unavailable("InitiateSystemShutdown");
  }
  virtual void abort_system_shutdown() { unavailable("AbortSystemShutdown"); }
  virtual void set_system_time(const SystemTime& /*time*/) { unavailable("SetSystemTime"); }

  // Drives, disk space and network connections.
  virtual std::uint32_t get_drive_type(const std::string& /*root*/) { unavailable("GetDriveType"); }
  virtual std::vector<std::string> get_logical_drive_strings() { unavailable("GetLogicalDriveStrings"); }
  virtual DiskFreeSpace get_disk_free_space(const std::string& /*path*/) { unavailable("GetDiskFreeSpace"); }
  virtual void wnet_cancel_connection2(const std::string& /*name*/, std::uint32_t /*flags*/, bool /*force*/) {
    unavailable("WNetCancelConnection2");
  }
  virtual void wnet_add_connection2(const NetResource& /*resource*/, const std::optional<std::string>& /*password*/,
                                    const std::optional<std::string>& /*username*/, std::uint32_t /*flags*/) {
    unavailable("WNetAddConnection2");
  }

  // Network adapters (GetAdaptersInfo) and the interface table (GetIfTable), in the order the
  // system lists them.
  virtual std::vector<AdapterInfo> get_adapters_info() { unavailable("GetAdaptersInfo"); }
  virtual std::vector<InterfaceRow> get_if_table() { unavailable("GetIfTable"); }

  // COM for the calling thread, and the WMI service of the local machine (default namespace).
  virtual void co_initialize() { unavailable("CoInitialize"); }
  virtual void co_uninitialize() { unavailable("CoUninitialize"); }
  virtual Handle wmi_connect() { unavailable("ConnectServer"); }
  // The objects of a WQL query, in the order the service returns them.
  virtual std::vector<WmiObject> wmi_query(Handle /*connection*/, const std::string& /*wql*/) {
    unavailable("ExecQuery");
  }
  virtual void wmi_release(Handle /*connection*/) { unavailable("Release"); }

  // The Performance Data Helper library, on the local machine. Names of objects and counters in
  // the system's language, from their English names (the index of the English name, then
  // PdhLookupPerfNameByIndex).
  virtual std::string pdh_localized_name(const std::string& /*english_name*/) {
    unavailable("PdhLookupPerfNameByIndex");
  }
  virtual PerformanceObjectItems pdh_enum_object_items(const std::string& /*object*/, std::uint32_t /*detail_level*/) {
    unavailable("PdhEnumObjectItems");
  }
  virtual Handle pdh_open_query() { unavailable("PdhOpenQuery"); }
  virtual std::string pdh_make_counter_path(const CounterPathElements& /*elements*/) {
    unavailable("PdhMakeCounterPath");
  }
  virtual Handle pdh_add_counter(Handle /*query*/, const std::string& /*path*/) { unavailable("PdhAddCounter"); }
  virtual void pdh_collect_query_data(Handle /*query*/) { unavailable("PdhCollectQueryData"); }
  virtual std::int64_t pdh_get_formatted_counter_value(Handle /*counter*/, std::uint32_t /*format*/) {
    unavailable("PdhGetFormattedCounterValue");
  }
  virtual void pdh_remove_counter(Handle /*counter*/) { unavailable("PdhRemoveCounter"); }
  virtual void pdh_close_query(Handle /*query*/) { unavailable("PdhCloseQuery"); }

  // Remote Desktop Services sessions, all on the current server.
  virtual std::uint32_t get_active_console_session_id() { unavailable("WTSGetActiveConsoleSessionId"); }
  virtual std::vector<SessionEntry> enumerate_sessions() { unavailable("WTSEnumerateSessions"); }
  virtual std::string query_session_user_name(std::uint32_t /*session_id*/) {
    unavailable("WTSQuerySessionInformation");
  }
  virtual std::string query_session_domain_name(std::uint32_t /*session_id*/) {
    unavailable("WTSQuerySessionInformation");
  }
  virtual std::uint32_t query_session_protocol(std::uint32_t /*session_id*/) {
    unavailable("WTSQuerySessionInformation");
  }
  virtual void logoff_session(std::uint32_t /*session_id*/, bool /*wait*/) { unavailable("WTSLogoffSession"); }
  virtual void disconnect_session(std::uint32_t /*session_id*/, bool /*wait*/) {
    unavailable("WTSDisconnectSession");
  }

  // The full path of the program found by the platform's executable search (the directories of
  // the search path, with the executable file extensions); none when not found.
  virtual std::optional<std::string> find_executable(const std::string& /*cmd*/) { unavailable("SearchPath"); }

  // Processes.
  virtual Handle create_process_snapshot() { unavailable("CreateToolhelp32Snapshot"); }
  // The first (next) entry of the snapshot; none when there is no further entry or it cannot be read.
  virtual std::optional<ProcessEntry> process32_first(Handle /*snapshot*/) { unavailable("Process32First"); }
  virtual std::optional<ProcessEntry> process32_next(Handle /*snapshot*/) { unavailable("Process32Next"); }
  virtual std::uint32_t process_id_to_session_id(std::uint32_t /*pid*/) { unavailable("ProcessIdToSessionId"); }
  virtual Handle open_process(std::uint32_t /*access*/, bool /*inherit*/, std::uint32_t /*pid*/) {
    unavailable("OpenProcess");
  }
  virtual void terminate_process(Handle /*process*/, std::uint32_t /*exit_code*/) { unavailable("TerminateProcess"); }
  // WAIT_OBJECT_0 when the process has ended within the milliseconds.
  virtual std::uint32_t wait_for_single_object(Handle /*handle*/, std::uint32_t /*milliseconds*/) {
    unavailable("WaitForSingleObject");
  }
  virtual std::uint32_t get_exit_code_process(Handle /*process*/) { unavailable("GetExitCodeProcess"); }

  // Top-level windows, in the order the system lists them (EnumWindows).
  virtual std::vector<Handle> enum_windows() { unavailable("EnumWindows"); }
  // The id of the process that created the window.
  virtual std::uint32_t get_window_process_id(Handle /*window*/) { unavailable("GetWindowThreadProcessId"); }
  // Sends the message and waits until the window has handled it; the window's answer.
  virtual std::int64_t send_message(Handle /*window*/, std::uint32_t /*message*/, std::uint64_t /*wparam*/,
                                    std::int64_t /*lparam*/) {
    unavailable("SendMessage");
  }

  // Tokens and launching as another user.
  virtual Handle open_process_token_of(Handle /*process*/, std::uint32_t /*access*/) {
    unavailable("OpenProcessToken");
  }
  virtual Handle duplicate_token_ex(Handle /*token*/, std::uint32_t /*access*/, std::uint32_t /*impersonation_level*/,
                                    std::uint32_t /*token_type*/) {
    unavailable("DuplicateTokenEx");
  }
  virtual void set_token_session_id(Handle /*token*/, std::uint32_t /*session_id*/) {
    unavailable("SetTokenInformation");
  }
  // Starts the command line with the token (no application name, attributes or working
  // directory).
  virtual ProcessInformation create_process_as_user(Handle /*token*/, const std::string& /*command_line*/,
                                                    bool /*inherit_handles*/, std::uint32_t /*flags*/,
                                                    const StartupInfo& /*startup*/) {
    unavailable("CreateProcessAsUser");
  }
  virtual Handle logon_user(const std::string& /*user*/, const std::string& /*domain*/,
                            const std::string& /*password*/, std::uint32_t /*logon_type*/,
                            std::uint32_t /*provider*/) {
    unavailable("LogonUser");
  }
  virtual void impersonate_logged_on_user(Handle /*token*/) { unavailable("ImpersonateLoggedOnUser"); }
  virtual void revert_to_self() { unavailable("RevertToSelf"); }
  // The user's profile handle.
  virtual Handle load_user_profile(Handle /*token*/, const std::string& /*user*/) { unavailable("LoadUserProfile"); }
  virtual void unload_user_profile(Handle /*token*/, Handle /*profile*/) { unavailable("UnloadUserProfile"); }
  virtual Environment create_environment_block(Handle /*token*/, bool /*inherit*/) {
    unavailable("CreateEnvironmentBlock");
  }
  // Starts the command line as the caller, with the caller's environment, in `directory`.
  virtual ProcessInformation create_process(const std::string& /*command_line*/, bool /*inherit_handles*/,
                                            std::uint32_t /*flags*/, const std::string& /*directory*/,
                                            const std::string& /*desktop*/) {
    unavailable("CreateProcess");
  }

  // Starts the command line as the caller with the environment and the streams (CreatePipe,
  // CreateProcess with STARTF_USESTDHANDLES).
  virtual ChildProcess create_child_process(const std::string& /*command_line*/, const Environment& /*environment*/,
                                            const ChildStdio& /*stdio*/) {
    unavailable("CreateProcess");
  }
  // What the pipe holds now, read without waiting (PeekNamedPipe, then ReadFile); empty when it
  // holds nothing or its writer has closed it.
  virtual std::string read_available(Handle /*pipe*/) { unavailable("PeekNamedPipe"); }
  virtual void write_file(Handle /*pipe*/, const std::string& /*data*/) { unavailable("WriteFile"); }

  // Desktops.
  virtual Handle open_desktop(const std::string& /*name*/, std::uint32_t /*flags*/, bool /*inherit*/,
                              std::uint32_t /*access*/) {
    unavailable("OpenDesktop");
  }
  // The object's security descriptor (the parts `information` asks for), as bytes.
  virtual std::string get_user_object_security(Handle /*object*/, std::uint32_t /*information*/) {
    unavailable("GetUserObjectSecurity");
  }
  // A new desktop; the security descriptor, when given, goes into non-inheritable attributes.
  virtual Handle create_desktop(const std::string& /*name*/, std::uint32_t /*flags*/, std::uint32_t /*access*/,
                                const std::optional<std::string>& /*security_descriptor*/) {
    unavailable("CreateDesktop");
  }
  virtual void close_desktop(Handle /*desktop*/) { unavailable("CloseDesktop"); }
  virtual Handle open_input_desktop(std::uint32_t /*flags*/, bool /*inherit*/, std::uint32_t /*access*/) {
    unavailable("OpenInputDesktop");
  }
  // The object's name (GetUserObjectInformation with UOI_NAME).
  virtual std::string get_user_object_name(Handle /*object*/) { unavailable("GetUserObjectInformation"); }
  virtual void switch_desktop(Handle /*desktop*/) { unavailable("SwitchDesktop"); }
  virtual Handle get_process_window_station() { unavailable("GetProcessWindowStation"); }
  virtual void set_process_window_station(Handle /*winsta*/) { unavailable("SetProcessWindowStation"); }
  virtual Handle open_window_station(const std::string& /*name*/, bool /*inherit*/, std::uint32_t /*access*/) {
    unavailable("OpenWindowStation");
  }
  virtual void close_window_station(Handle /*winsta*/) { unavailable("CloseWindowStation"); }
  virtual std::uint32_t get_current_thread_id() { unavailable("GetCurrentThreadId"); }
  virtual Handle get_thread_desktop(std::uint32_t /*thread_id*/) { unavailable("GetThreadDesktop"); }
  virtual void set_thread_desktop(Handle /*desktop*/) { unavailable("SetThreadDesktop"); }
  virtual std::vector<std::string> enum_desktops(Handle /*window_station*/) { unavailable("EnumDesktops"); }
  virtual Handle create_window_station(const std::string& /*name*/, std::uint32_t /*flags*/, std::uint32_t /*access*/,
                                       bool /*inherit*/) {
    unavailable("CreateWindowStation");
  }

  // Access-control lists. A descriptor is the system's self-relative bytes.
  // The descriptor's discretionary list; none when it has none.
  virtual std::optional<AccessList> get_security_descriptor_dacl(const std::string& /*descriptor*/) {
    unavailable("GetSecurityDescriptorDacl");
  }
  virtual void add_access_allowed_ace(AccessList& /*list*/, std::uint32_t /*revision*/, std::uint32_t /*mask*/,
                                      const std::string& /*sid*/) {
    unavailable("AddAccessAllowedAce");
  }
  virtual void add_access_allowed_ace_ex(AccessList& /*list*/, std::uint32_t /*revision*/, std::uint8_t /*flags*/,
                                         std::uint32_t /*mask*/, const std::string& /*sid*/) {
    unavailable("AddAccessAllowedAceEx");
  }
  virtual void add_access_denied_ace(AccessList& /*list*/, std::uint32_t /*revision*/, std::uint32_t /*mask*/,
                                     const std::string& /*sid*/) {
    unavailable("AddAccessDeniedAce");
  }
  virtual void add_audit_access_ace(AccessList& /*list*/, std::uint32_t /*revision*/, std::uint32_t /*mask*/,
                                    const std::string& /*sid*/, bool /*audit_success*/, bool /*audit_failure*/) {
    unavailable("AddAuditAccessAce");
  }
  // The object variants (allowed, denied, audit by the entry's type) with flags and object types.
  virtual void add_object_ace(AccessList& /*list*/, std::uint32_t /*revision*/, const AccessEntry& /*entry*/) {
    unavailable("AddAccessAllowedObjectAce");
  }
  // A new descriptor holding the list (present, not defaulted).
  virtual std::string make_security_descriptor(const AccessList& /*dacl*/) {
    unavailable("SetSecurityDescriptorDacl");
  }
  virtual void set_user_object_security(Handle /*object*/, std::uint32_t /*information*/,
                                        const std::string& /*descriptor*/) {
    unavailable("SetUserObjectSecurity");
  }
  virtual std::vector<TokenGroup> get_token_groups(Handle /*token*/) { unavailable("GetTokenInformation"); }

  // Local accounts. `server` is "\\\\<COMPUTER>" or empty for the local system.
  virtual void net_user_add(const std::string& /*server*/, const UserInfo1& /*user*/) { unavailable("NetUserAdd"); }
  // Adds the member, named "<DOMAIN>\\<user>" (level 3), to the local group.
  virtual void net_local_group_add_members(const std::string& /*server*/, const std::string& /*group*/,
                                           const std::string& /*member*/) {
    unavailable("NetLocalGroupAddMembers");
  }
  virtual void net_user_del(const std::string& /*server*/, const std::string& /*name*/) { unavailable("NetUserDel"); }
  // The account names of the server (level 0).
  virtual std::vector<std::string> net_user_enum(const std::string& /*server*/) { unavailable("NetUserEnum"); }
  // The SID of the account on the local system, in its string form.
  virtual std::string lookup_account_name(const std::string& /*name*/) { unavailable("LookupAccountName"); }
  // The account name of the SID built from the NT authority and these sub-authorities.
  virtual std::string lookup_account_sid(const std::vector<std::uint32_t>& /*nt_sub_authorities*/) {
    unavailable("LookupAccountSid");
  }
  virtual void delete_profile(const std::string& /*sid*/) { unavailable("DeleteProfile"); }

 protected:
  [[noreturn]] static void unavailable(const char* function) {
    throw NotImplementedError(std::string(function) + " is not available on this system");
  }
};

}  // namespace kelm::legacy::system::windows
