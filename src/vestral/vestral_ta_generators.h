// The two transactions of the challenge record: create (the certificate's
// domain name, the challenge name and the TXT record, each only where it is
// missing) and delete (the TXT record).
#pragma once

#include <string>
#include <string_view>

#include "vestral/vestral_client.h"

namespace quillon {

// The challenge text as the record data: unchanged when it already begins
// and ends with a quotation mark, otherwise between two of them. Nothing
// inside is escaped.
std::string QuoteChallengeText(std::string_view content);

// Appends the create statements: six when the first label of the name is
// "_acme-challenge", four otherwise.
void CreateChallengeTA(Transaction& transaction, const std::string& name, const std::string& content);
// Appends the list and the delete statement of the TXT record.
void DeleteChallengeTA(Transaction& transaction, const std::string& name, const std::string& content);
// Appends one statement that lists the TXT records at the name, whatever
// their data: a transaction that reads and changes nothing.
void ListChallengeTA(Transaction& transaction, const std::string& name);

}  // namespace quillon
