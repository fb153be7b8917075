#pragma once

namespace vexa::cli {

// Runs the installer on the process arguments and returns its exit status.
int mainEntry(int argc, char** argv);

}  // namespace vexa::cli
