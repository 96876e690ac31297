#pragma once
// IteratorOneOff: an Iterator over a source that can be read once (a database cursor): each
// moveNext fetches the next item into the iterator, which then holds it until the next call.

#include "platform/Exceptions.h"
#include "streams/Vectors.h"

namespace Velmora {

template <class T> class IteratorOneOff : public Iterator<T> {
public:
    T getCurrent() override {
        if (!valid)
            THROW_EXCEPTION(InvalidArgException("moveNext() not called yet or reached end of results!"));
        return item;
    }
    bool moveNext() override {
        valid = fetchNext(item);
        return valid;
    }

protected:
    // Fills the item with the next one of the source; false at the end.
    virtual bool fetchNext(T& item) = 0;

private:
    bool valid = false;
    T item{};
};

} // namespace Velmora
