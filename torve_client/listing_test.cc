// SPDX-License-Identifier: MIT
// The debug listing's entry for an alignment.
#include <gtest/gtest.h>

#include "listing.h"
#include "records.h"

TEST(Listing, Entries) {
  torve::RESTAlignment self;
  self.ID1 = self.ID2 = "1abcA||5||9";
  self.PRIMS1 = self.PRIMS2 = "KVLAT";
  self.SECOS1 = self.SECOS2 = "     ";
  self.EQUIVALENCE = "99999";
  self.SCORE = 45;
  EXPECT_EQ(torve::format_listing_entry(self),
            "Query 1abcA||5||9 Template 1abcA||5||9\n"
            "QUERY           KVLAT\n"
            "QUERY                \n"
            "TEMPL           KVLAT\n"
            "TEMPL                \n"
            "Equivalence     99999\n");

  torve::RESTAlignment empty;
  empty.ID1 = "a";
  empty.ID2 = "b";
  empty.LOWSIMILARITY = true;
  EXPECT_EQ(torve::format_listing_entry(empty),
            "Query a Template b lowsimilarity\n"
            "QUERY           \n"
            "QUERY           \n"
            "TEMPL           \n"
            "TEMPL           \n"
            "Equivalence     \n");
}
