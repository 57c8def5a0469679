/*
 * Gives the settings their storage and their values before any is changed.
 */
#include "settings.h"

namespace ruxo {

std::string server;
std::string title;
std::string ttl;
bool quiet = false;
bool noEcho = false;
std::string version = "dev";
Duration timeout = std::chrono::seconds(30);

}  // namespace ruxo
