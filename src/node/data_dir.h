// The data directory holds the wallet file and the chain file: it is made
// owner-only when the node creates it, and a node that cannot save into it
// does not run.
#pragma once

#include <string>

#include "core/status.h"

namespace varnak {

// Makes the data directory ready for the node's files:
//  - missing: created with every missing parent, each with mode 0700; a failure
//    is logged as "UYARI: veri dizini oluşturulamadı: ..." (and then the check
//    below fails);
//  - existing: its mode is left exactly as it is (it may be a directory the
//    operator shares on purpose), with a warning when group or others can use
//    it;
//  - in both cases a file is created in it and removed again, so a directory
//    that cannot take the wallet and chain files is refused (an error) before
//    anything is mined into a chain that would never be saved.
Status PrepareDataDir(const std::string& dir);

}  // namespace varnak
