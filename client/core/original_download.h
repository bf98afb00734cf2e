// The image archive's one road to a file's original: the service API's
// download, never the attachment edge.
#pragma once

#include <cstdint>
#include <string>

#include "client/base/error.h"
#include "client/core/api_client.h"

namespace aq {

// Downloads the file (version 0: the current one) into `target`, which must
// not exist yet. A failed download leaves no file behind.
Status downloadOriginal(const Client& client, const std::string& fileID, int64_t version,
                        const std::string& target);

}  // namespace aq
