#pragma once
// The last-resort report of a failure inside logging. Logging never stops a program: a failure
// is written to standard error and, where the caller asks (the daemon does), appended to
// "log_exception_<pid>.txt" in the system's temporary directory.

#include <exception>
#include <filesystem>

#include "common/logging/record.hpp"

namespace kelm::logging {

// Builds one report: "Logging error:", for a permission failure the file's mode and owner and
// the process's ids, the current call stack, "<kind>: <message>" and, with a record, "record: "
// and the record's fields. Registered secrets are masked in the whole report. The report goes
// to standard error (`to_stderr`), is appended to log_exception_file() (`temp_file`) and is
// logged at ERROR by the root logger (`log`, skipped when the report comes from inside that
// logging call). Failures while reporting are dropped: there is nowhere left to report them.
void handle_log_exception(std::exception_ptr error, const LogRecord* record = nullptr, bool to_stderr = true,
                          bool temp_file = false, bool log = false) noexcept;

// "<directory>/log_exception_<pid>.txt"; the directory is the system's temporary directory
// unless set_log_exception_directory chose another (tests do).
std::filesystem::path log_exception_file();
void set_log_exception_directory(std::filesystem::path directory);

}  // namespace kelm::logging
