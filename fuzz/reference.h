// Independent reference answers for the fuzz targets, written from the rules
// rather than from the code they check.
#ifndef SUMORA_FUZZ_REFERENCE_H
#define SUMORA_FUZZ_REFERENCE_H

#include <cstdint>
#include <cstdlib>
#include <string>

// atoi's decimal rules, saturated to 32 bits: strtoll reads the same white
// space, sign and digits, and saturates at a wider range.
inline int32_t reference_decimal(const std::string &text)
{
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

inline int32_t reference_value(const std::string &arg)
{
    size_t equals = arg.find('=');
    return reference_decimal(equals == std::string::npos ? arg : arg.substr(equals + 1));
}

struct ReferencePair {
    int32_t n1, n2;
};

// The two numbers of an argument text (up to its first zero byte): split at
// the first "&", each half cut to 8191 characters.
inline ReferencePair reference_pair(std::string text)
{
    text = text.substr(0, text.find('\0'));
    size_t amp = text.find('&');
    std::string first = amp == std::string::npos ? text : text.substr(0, amp);
    std::string second = amp == std::string::npos ? "" : text.substr(amp + 1);
    return {reference_value(first.substr(0, 8191)), reference_value(second.substr(0, 8191))};
}

inline int32_t reference_sum(ReferencePair pair)
{
    int64_t sum = static_cast<int64_t>(pair.n1) + pair.n2;
    if (sum > INT32_MAX)
        sum -= INT64_C(1) << 32;
    if (sum < INT32_MIN)
        sum += INT64_C(1) << 32;
    return static_cast<int32_t>(sum);
}

#endif
