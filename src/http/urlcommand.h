// URL commands: instructions for one request given as labels in front of the host name.
#pragma once

#include <string>
#include <vector>

/// One command label: a name and an optional options text.
struct UrlCommand {
    std::string name;
    std::string options;
};
using UrlCommandList = std::vector<UrlCommand>;
