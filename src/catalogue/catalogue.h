#pragma once

// The stock catalogue: everything the preview and the phone see is computed here from the raw
// records of a snapshot. Values in, values out: no I/O, no clock, no state.

#include "catalogue/article_view.h"
#include "catalogue/catalogue_views.h"
#include "catalogue/reconciliation.h"
#include "catalogue/reports.h"
#include "catalogue/search.h"
