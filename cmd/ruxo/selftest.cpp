#include "cli.h"
namespace ruxo {
void cmdSelftest(const std::vector<std::string>&) { exitProcess(2); }
}
