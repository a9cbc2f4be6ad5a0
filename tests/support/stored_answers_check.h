#pragma once

// Every stored answer of the views of a snapshot, and every route of the LAN API over them, checked
// byte for byte against the same answers rebuilt on every request by the tests' catalogue oracle
// (gtest failures name the answer that differs).

#include "core/models.h"

#include <memory>

namespace testsupport {

// The views' stored answers for a set of stamps, queries and references.
void compareEveryAnswer(const std::shared_ptr<const mervantole::Snapshot>& snapshot);
// The same through the LAN API's handler, request by request, signed in.
void compareEveryRoute(const std::shared_ptr<const mervantole::Snapshot>& snapshot);

} // namespace testsupport
