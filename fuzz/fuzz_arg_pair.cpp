// Argument parsing and conversion on arbitrary bytes, checked against the
// reference rules: the split at the first "&", the cut to buffer capacity,
// and the saturated decimal conversion of each half.
#include "reference.h"
#include "request_args.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string original = text;

    char arg1[TEXT_BUF_SIZE], arg2[TEXT_BUF_SIZE];
    ArgPair numbers = parse_arg_pair(text.c_str(), arg1, arg2);

    ReferencePair expected = reference_pair(text);
    if (numbers.n1 != expected.n1 || numbers.n2 != expected.n2)
        abort();
    if (wrapped_sum(numbers) != reference_sum(expected))
        abort();
    if (strlen(arg1) > TEXT_BUF_SIZE - 1 || strlen(arg2) > TEXT_BUF_SIZE - 1)
        abort();
    if (text != original)
        abort();

    std::string until_zero = text.substr(0, text.find('\0'));
    if (arg_value(until_zero.c_str()) != reference_value(until_zero))
        abort();
    return 0;
}
