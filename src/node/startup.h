// The process entry: flags, the wallet-tool branch, the DNS seed list and the
// fork-height overrides, then the node.
#pragma once

namespace varnak {

// Runs the whole start-up sequence and returns the process exit status:
// 2 for a flag error (usage and error on standard error), 0 for -h/-help,
// the wallet tool's status when -wallet-tool is set, otherwise the node's.
int RunMain(int argc, char** argv);

}  // namespace varnak
