#pragma once

// One block of a file being uploaded, as the upload worker built and sent it.

#include <QString>
#include <cstdint>

namespace zorvan::desktop::vault {

struct VaultUploadBlockDescriptor {
    std::int32_t block_index = 0;
    QString blob_guid;
    std::int64_t plain_byte_size = 0;
    std::int64_t cipher_byte_size = 0;
    QString content_type;
};

} // namespace zorvan::desktop::vault
