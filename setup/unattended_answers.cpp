#include "setup/unattended_answers.h"

#include <map>

namespace postbox::setup {

namespace {

using Field = std::string SetupSettings::*;

const std::map<std::string, Field> kFieldNames = {
    {"mailServer", &SetupSettings::mailServer},
    {"accountName", &SetupSettings::accountName},
    {"postboxName", &SetupSettings::postboxName},
    {"password", &SetupSettings::password},
    {"installFolder", &SetupSettings::installFolder},
    {"groupName", &SetupSettings::groupName},
};
const char* const kSelectionName = "programsSubFolder";

std::vector<std::string> splitFolders(const std::string& path)
{
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            names.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return names;
}

}  // namespace

std::optional<Answers> parseAnswers(const std::string& bytes, const SetupSettings& initial, std::string& error)
{
    Answers answers{initial, {}};
    std::size_t pos = 0;
    for (int number = 1; pos < bytes.size(); ++number) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected name=value";
            return std::nullopt;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == kSelectionName) {
            answers.programsSelection = splitFolders(value);
        } else if (auto field = kFieldNames.find(name); field != kFieldNames.end()) {
            answers.fields.*(field->second) = value;
        } else {
            error = "line " + std::to_string(number) + ": unknown name '" + name + "'";
            return std::nullopt;
        }
    }
    return answers;
}

}  // namespace postbox::setup
