#include "platform/program_files.h"

#include "platform/machine.h"
#include "platform/services.h"

namespace kestrovan::platform {
namespace {

std::string_view without_quotes(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

}  // namespace

std::filesystem::path program_file(std::string_view path) {
  const std::string_view text = without_quotes(path);
  if (Machine* machine = installed_machine())
    return machine->host_path(text);
  return std::filesystem::path(text);
}

std::string windows_program_path(const std::filesystem::path& file) {
  if (Machine* machine = installed_machine())
    return machine->windows_path(file);
  return file.string();
}

bool is_full_program_path(std::string_view path) {
  const std::string_view text = without_quotes(path);
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 3 && text[1] == ':' && separator(text[2]))
    return (text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z');
  if (text.size() >= 2 && separator(text[0]) && separator(text[1]))
    return true;
  return std::filesystem::path(text).is_absolute();
}

}  // namespace kestrovan::platform
