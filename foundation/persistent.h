// The assignable-object base of the engine's list classes, and the error that
// an impossible assignment raises.
//
// The rule is the class library's: dest.Assign(source) copies a source whose
// class dest knows; otherwise it asks source.AssignTo(dest), which copies into
// a destination whose class the source knows; when neither side knows the
// other, EqbAssignError is thrown with the text
// "Cannot assign a <source class> to a <destination class>".
#ifndef QB_FOUNDATION_PERSISTENT_H_
#define QB_FOUNDATION_PERSISTENT_H_

#include <stdexcept>
#include <string>

// Thrown when an object cannot be assigned from another one.
class EqbAssignError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class TqbPersistent {
 public:
  virtual ~TqbPersistent() = default;

  // Copies |source| into this object. The base asks source.AssignTo(*this).
  virtual void Assign(const TqbPersistent& source);
  // Copies this object into |dest|. The base throws EqbAssignError.
  virtual void AssignTo(TqbPersistent& dest) const;
  // The class name used in assignment errors.
  virtual const char* ClassName() const { return "TqbPersistent"; }

 protected:
  TqbPersistent() = default;
  TqbPersistent(const TqbPersistent&) = default;
  TqbPersistent& operator=(const TqbPersistent&) = default;
};

#endif  // QB_FOUNDATION_PERSISTENT_H_
