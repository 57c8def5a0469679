#include "cli.h"
namespace ruxo {
void cmdRun(const std::vector<std::string>&) { exitProcess(2); }
}
