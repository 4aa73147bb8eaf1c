// The libFuzzer entry of one target; ZV_FUZZ_FUNCTION names its function.

#include <cstddef>
#include <cstdint>

extern "C" int ZV_FUZZ_FUNCTION(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return ZV_FUZZ_FUNCTION(data, size);
}
