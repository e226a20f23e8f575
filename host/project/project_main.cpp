// The demo host program; see host/project_program.h.
#include "host/project_program.h"

int main(int argc, char** argv) {
    return KezHost::RunProject(argc, argv);
}
