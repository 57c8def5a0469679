#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flags.h"
#include "io.h"

namespace ruxo {

/// Applies RUXO_SERVER, then declares the flags every mode shares on `fs`.
void registerFlags(FlagSet& fs);

/// Writes the usage text to standard error, after "ruxo: CONTEXT" when the context is
/// not empty. Does not end the process.
void usage(std::string_view errContext);

/// The echo target: standard output, or none with -no-echo.
ByteWriter* echoWriter();

/// Writes one line to standard error in a single write.
void printLine(std::string_view line);

/// Flushes standard output and error, then ends the process at once with `status`,
/// leaving tasks that are still blocked (on standard input, say) behind.
[[noreturn]] void exitProcess(int status);

/// The modes, each entered with the words after its name.
int streamFrom(int fd, ByteWriter* tee);
[[noreturn]] void cmdRun(const std::vector<std::string>& args);
void cmdSelftest(const std::vector<std::string>& args);

}  // namespace ruxo
