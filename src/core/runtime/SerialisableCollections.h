#pragma once
// The locked containers that save themselves inside the program's XML documents.
//
//   MapS<K, V>   <Name><item key="k" value="v"></item>\n...</Name>\n   (ascending key order)
//   SetS<T>      <Name><item value="v"></item>\n...</Name>\n           (in the set's order)
//   MapSComplex  <Name><item><key>KEY</key>\n<value>VALUE</value>\n</item>\n...</Name>\n
//                where KEY and VALUE are what the key and value serialisers write.
//
// Keys and values of MapS and SetS take the attribute text forms of XmlAttributes.h. serialise
// holds the container's mutex throughout, so a container saved while others change it is
// written as one consistent snapshot. Reading adds to what the container holds (an entry read
// again replaces the earlier value) and stops at the first element that is not an "item",
// leaving it current for the caller.

#include <string>
#include <utility>

#include "platform/Exceptions.h"
#include "runtime/Collections.h"
#include "runtime/Serialisable.h"
#include "runtime/XmlAttributes.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

namespace Velmora {

// The key or value serialiser that lets the object write and read its own element.
template <class T>
struct SerialiserUsingSerialisable {
    static void serialise(xmlw::XmlStream& x, const T& object) { object.serialise(x); }
    static bool deSerialise(XmlReader* reader, T& object) { return object.deSerialise(reader); }
};

// The serialiser of keys that are kept in memory only: writes nothing, can never read.
template <class T>
struct DummySerialiser {
    static void serialise(xmlw::XmlStream&, const T&) {}
    static bool deSerialise(XmlReader*, T&) { return false; }
};

template <class K, class V>
class MapS : public Map<K, V>, public Serialisable {
public:
    explicit MapS(const std::string& xmlElName) : xmlElName(xmlElName) {}

    const std::string& getXmlElName() const { return xmlElName; }

    void serialise(xmlw::XmlStream& x) const override {
        if constexpr (HasXMLAttributeText<K> && HasXMLAttributeText<V>) {
            FunctionMutexLock lock(this->mutex);
            x << xmlw::tag(xmlElName);
            for (const auto& [key, value] : this->items)
                x << xmlw::tag("item") << xmlw::attr("key") << serialiseXMLAttribute(key) << xmlw::attr("value")
                  << serialiseXMLAttribute(value) << xmlw::endtag();
            x << xmlw::endtag();
        } else {
            (void)x;
            THROW_EXCEPTION(InvalidArgException("No impl!")); // a map kept in memory only
        }
    }

    // False, consuming nothing, when the element at the cursor is not this map's; false also at
    // an "item" that lacks "key" or "value" (that item stays current, entries before it stay read).
    bool deSerialise(XmlReader* reader) override {
        if constexpr (HasXMLAttributeText<K> && HasXMLAttributeText<V>) {
            if (!getXMLElement(reader, xmlElName, true))
                return false;
            while (XMLNodeOrElement* item = getXMLElement(reader, "item", false)) {
                auto key = item->attributes.find("key");
                auto value = item->attributes.find("value");
                if (key == item->attributes.end() || value == item->attributes.end())
                    return false;
                this->set(deserialiseXMLAttribute<K>(key->second), deserialiseXMLAttribute<V>(value->second));
                reader->nextElement();
            }
            return true;
        } else {
            (void)reader;
            THROW_EXCEPTION(InvalidArgException("No impl!"));
        }
    }

private:
    std::string xmlElName;
};

template <class T>
class SetS : public Set<T>, public Serialisable {
public:
    explicit SetS(const std::string& xmlElName) : xmlElName(xmlElName) {}
    SetS(const SetS& other) = default;
    // Copies the elements and the element name; each set keeps its own mutex.
    SetS& operator=(const SetS& other) = default;

    const std::string& getXmlElName() const { return xmlElName; }

    void serialise(xmlw::XmlStream& x) const override {
        FunctionMutexLock lock(this->mutex);
        x << xmlw::tag(xmlElName);
        for (const T& element : this->items)
            x << xmlw::tag("item") << xmlw::attr("value") << serialiseXMLAttribute(element) << xmlw::endtag();
        x << xmlw::endtag();
    }

    bool deSerialise(XmlReader* reader) override {
        if (!getXMLElement(reader, xmlElName, true))
            return false;
        while (XMLNodeOrElement* item = getXMLElement(reader, "item", false)) {
            auto value = item->attributes.find("value");
            if (value == item->attributes.end())
                return false;
            this->insert(deserialiseXMLAttribute<T>(value->second));
            reader->nextElement();
        }
        return true;
    }

private:
    std::string xmlElName;
};

template <class K, class V, class KeySerialiser, class ValueSerialiser>
class MapSComplex : public Map<K, V>, public Serialisable {
public:
    explicit MapSComplex(const std::string& xmlElName) : xmlElName(xmlElName) {}

    const std::string& getXmlElName() const { return xmlElName; }

    // Holds the mutex while the key and value serialisers write.
    void serialise(xmlw::XmlStream& x) const override {
        FunctionMutexLock lock(this->mutex);
        x << xmlw::tag(xmlElName);
        for (const auto& [key, value] : this->items) {
            x << xmlw::tag("item");
            x << xmlw::tag("key");
            KeySerialiser::serialise(x, key);
            x << xmlw::endtag();
            x << xmlw::tag("value");
            ValueSerialiser::serialise(x, value);
            x << xmlw::endtag();
            x << xmlw::endtag();
        }
        x << xmlw::endtag();
    }

    // False, reading nothing, when the element at the cursor is not this map's. Inside it, an
    // "item" without its key or value, or one the serialisers cannot read, throws
    // Exception "Assertion failed.". The serialisers read with the mutex not held; only storing a
    // pair takes it.
    bool deSerialise(XmlReader* reader) override {
        if (!getXMLElement(reader, xmlElName, true))
            return false;
        while (getXMLElement(reader, "item", true)) {
            K key{};
            V value{};
            if (!getXMLElement(reader, "key", true) || !KeySerialiser::deSerialise(reader, key) ||
                !getXMLElement(reader, "value", true) || !ValueSerialiser::deSerialise(reader, value))
                THROW_EXCEPTION(Exception("Assertion failed."));
            this->set(key, std::move(value));
        }
        return true;
    }

private:
    std::string xmlElName;
};

} // namespace Velmora
