// korvax: encode, decode, inspect and convert JPEG 2000 files from the shell.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return korvax::tool::RunTool(args);
}
