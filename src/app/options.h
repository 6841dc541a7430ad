// The command line: the option table, the parser that fills the options record, and the usage
// text generated from the table.
#pragma once

#include <string>

/// What the command line asks for once it has been read.
enum class CommandAction { Run, ExitOk, ExitFail };

/// Reads the options into the options record (runtime/options.h), then the paths derived from
/// them; prints the usage text, the -v line or a refusal as the options demand.
CommandAction options_parse(int argc, char** argv);
/// The usage text exactly as -h prints it, with the defaults of the options record.
std::string usage_text(const char* program);
/// The -v line.
std::string version_line();
/// Appends printf-style text (at most 1023 characters) to out.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
