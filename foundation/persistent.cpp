/*
 * Passes an unhandled assignment to the source, whose own unhandled case ends in a throw.
 */
#include "foundation/persistent.h"

void TqbPersistent::Assign(const TqbPersistent& source) {
  source.AssignTo(*this);
}

void TqbPersistent::AssignTo(TqbPersistent& dest) const {
  throw EqbAssignError(std::string("Cannot assign a ") + ClassName() + " to a " + dest.ClassName());
}
