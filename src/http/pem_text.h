// PEM text: the certificate blocks of a bundle in the plain form nearly
// every bundle has, read line by line without OpenSSL. Reads text anyone
// who can write a certificate bundle controls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillon {

// The DER bytes of the blocks of a text in the plain form of nearly every
// bundle: "CERTIFICATE" blocks of standard base64 lines, between lines of
// other printable text. nullopt for any other text (other blocks, headers,
// blank or long lines in a block, white space after a marker, control or
// non-ASCII bytes), which OpenSSL's reader then reads by its many rules.
std::optional<std::vector<std::vector<std::uint8_t>>> ReadPlainPem(std::string_view text);

}  // namespace quillon
