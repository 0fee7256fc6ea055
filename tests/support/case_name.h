#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::test {

// A table case's name from a text of the case, for gtest (and so ctest): its ASCII letters and digits
// with each word capitalised, cut at 40 characters, then the case's index, which keeps names unique when
// two texts differ only in what is dropped. Use it as INSTANTIATE_TEST_SUITE_P's name generator:
//     [](const auto& param_info) { return test::case_name(param_info.param.text, param_info.index); }
inline std::string case_name(std::string_view text, std::size_t index) {
    std::string name;
    bool word_start = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalnum(u) != 0) {
            name += word_start ? static_cast<char>(std::toupper(u)) : c;
            word_start = false;
        } else {
            word_start = true;
        }
        if (name.size() >= 40) {
            break;
        }
    }
    return (name.empty() ? "Case" : name) + "_" + std::to_string(index);
}

// The name generator of a table whose cases carry their own `name`:
//     INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, ::testing::Values(...), test::name_field);
inline constexpr struct {
    template <class Info>
    std::string operator()(const Info& param_info) const {
        return std::string(param_info.param.name);
    }
} name_field{};

}  // namespace vesk::test
