/*
 * Stands in for the file manager around a shell extension: it makes fake items, loads the built
 * module, starts its updates and reads back what the extension did. An item's recorded emblems,
 * invalidations and completions sit in a heap state behind a GObject, written by the interface
 * callbacks and the completion closure and read by the test through FakeItem. New items also go
 * into a table by URI, which the look-up hook searches. Updates finish through closures on the
 * default main context, so a test has to run that context before it can see a completion. The
 * table has no lock, so calls that touch it belong on one thread.
 */
#include "NautilusHarness.h"

#include <dlfcn.h>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

// The file manager sets this hook so that nautilus_file_info_lookup finds its items.
extern "C" NautilusFileInfo* (*nautilus_file_info_getter)(GFile* location, gboolean create);

namespace Velmora::Testing {

namespace {

// Made in makeItem once the GObject exists and deleted in fileInfoFinalize. It owns one reference
// to location.
struct ItemState {
    GFile* location = nullptr;
    bool directory = false;
    std::vector<std::string> emblems;
    int invalidations = 0;
    int completions = 0;
};

// GObject allocates this as plain memory and runs no C++ constructor, so the members that need one
// live in ItemState behind a pointer. The parent has to come first for the casts between the two
// types to hold.
struct TestFileInfo {
    GObject parent;
    ItemState* state;
};
struct TestFileInfoClass {
    GObjectClass parent;
};

ItemState* stateOf(NautilusFileInfo* info) {
    return reinterpret_cast<TestFileInfo*>(info)->state;
}

// The caller receives a reference of its own and releases it; the item keeps the one it holds.
GFile* getLocation(NautilusFileInfo* info) {
    return G_FILE(g_object_ref(stateOf(info)->location));
}
char* getUri(NautilusFileInfo* info) {
    return g_file_get_uri(stateOf(info)->location);
}
char* getUriScheme(NautilusFileInfo* info) {
    return g_file_get_uri_scheme(stateOf(info)->location);
}
char* getName(NautilusFileInfo* info) {
    return g_file_get_basename(stateOf(info)->location);
}
gboolean isDirectory(NautilusFileInfo* info) {
    return stateOf(info)->directory;
}
gboolean isGone(NautilusFileInfo*) {
    return FALSE;
}
// Emblems are kept in call order, and a repeated one is stored again, so a test can notice double
// additions.
void addEmblem(NautilusFileInfo* info, const char* emblem) {
    stateOf(info)->emblems.push_back(emblem);
}
void invalidate(NautilusFileInfo* info) {
    ++stateOf(info)->invalidations;
}

// Only these slots are served by the fake; an extension that starts using another one needs it
// added here.
void fileInfoInterfaceInit(gpointer interface, gpointer) {
    auto* iface = static_cast<NautilusFileInfoInterface*>(interface);
    iface->get_location = getLocation;
    iface->get_uri = getUri;
    iface->get_uri_scheme = getUriScheme;
    iface->get_name = getName;
    iface->is_directory = isDirectory;
    iface->is_gone = isGone;
    iface->add_emblem = addEmblem;
    iface->invalidate_extension_info = invalidate;
}

// The state goes first and the parent's finalize runs last, as GObject expects. The parent is
// found from the object's own class, which works as long as no type derives from this one.
void fileInfoFinalize(GObject* object) {
    ItemState* state = reinterpret_cast<TestFileInfo*>(object)->state;
    g_object_unref(state->location);
    delete state;
    G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

void fileInfoClassInit(gpointer klass, gpointer) {
    G_OBJECT_CLASS(klass)->finalize = fileInfoFinalize;
}

// A type name can be registered only once per process, so the static initialiser does it on the
// first call. The interface is added there too, before any instance can exist.
GType fileInfoType() {
    static GType type = [] {
        GType registered =
            g_type_register_static_simple(G_TYPE_OBJECT, "CorvaneTestFileInfo", sizeof(TestFileInfoClass),
                                          fileInfoClassInit, sizeof(TestFileInfo), nullptr, GTypeFlags(0));
        const GInterfaceInfo info{fileInfoInterfaceInit, nullptr, nullptr};
        g_type_add_interface_static(registered, NAUTILUS_TYPE_FILE_INFO, &info);
        return registered;
    }();
    return type;
}

// The file manager's table of items, by URI; each holds one reference.
std::map<std::string, NautilusFileInfo*>& items() {
    static std::map<std::string, NautilusFileInfo*> table;
    return table;
}

// Returns a new reference for the caller to release, or null for a URI that has no item. The
// create flag is ignored: a look-up does not make items.
NautilusFileInfo* lookUp(GFile* location, gboolean) {
    char* uri = g_file_get_uri(location);
    auto found = items().find(uri);
    g_free(uri);
    return found == items().end() ? nullptr : NAUTILUS_FILE_INFO(g_object_ref(found->second));
}

// Takes over the caller's reference to location. The one reference from g_object_new goes to the
// table, and the returned FakeItem only carries the pointer, so use it no longer than the item
// stays in the table.
FakeItem makeItem(GFile* location, bool directory) {
    auto* info = static_cast<TestFileInfo*>(g_object_new(fileInfoType(), nullptr));
    info->state = new ItemState;
    info->state->location = location;
    info->state->directory = directory;
    nautilus_file_info_getter = lookUp;
    FakeItem item;
    item.info = NAUTILUS_FILE_INFO(info);
    std::string uri = item.uri();
    auto& table = items();
    // A second item for the same URI replaces the first, whose table reference is released before
    // the slot is overwritten.
    if (table.count(uri))
        g_object_unref(table[uri]);
    table[uri] = item.info;
    return item;
}

// ---- the test's GTypeModule ----

struct TestModule {
    GTypeModule parent;
    void (*initialize)(GTypeModule*);
};
struct TestModuleClass {
    GTypeModuleClass parent;
};

// Called by g_type_module_use, so initialize has to be set before that. The extension registers
// its types here.
gboolean moduleLoad(GTypeModule* module) {
    reinterpret_cast<TestModule*>(module)->initialize(module);
    return TRUE;
}
void moduleUnload(GTypeModule*) {}

void moduleClassInit(gpointer klass, gpointer) {
    auto* moduleClass = G_TYPE_MODULE_CLASS(klass);
    moduleClass->load = moduleLoad;
    moduleClass->unload = moduleUnload;
}

GType moduleType() {
    static GType type =
        g_type_register_static_simple(G_TYPE_TYPE_MODULE, "CorvaneTestTypeModule", sizeof(TestModuleClass),
                                      moduleClassInit, sizeof(TestModule), nullptr, GTypeFlags(0));
    return type;
}

// Only a complete result counts. After any other result the counter stands still, and
// updateAndWait runs into its time limit.
void completed(NautilusInfoProvider*, NautilusOperationHandle*, NautilusOperationResult result,
               gpointer data) {
    if (result == NAUTILUS_OPERATION_COMPLETE)
        ++stateOf(static_cast<NautilusFileInfo*>(data))->completions;
}

} // namespace

std::vector<std::string> FakeItem::emblems() const {
    return stateOf(info)->emblems;
}
int FakeItem::invalidations() const {
    return stateOf(info)->invalidations;
}
int FakeItem::completions() const {
    return stateOf(info)->completions;
}
std::string FakeItem::uri() const {
    char* text = g_file_get_uri(stateOf(info)->location);
    std::string uri(text);
    g_free(text);
    return uri;
}

FakeItem makeLocalItem(const std::string& path, bool directory) {
    return makeItem(g_file_new_for_path(path.c_str()), directory);
}

FakeItem makeUriItem(const std::string& uri) {
    return makeItem(g_file_new_for_uri(uri.c_str()), false);
}

// An object that the extension still references outlives this call, but is no longer found by
// look-up.
void dropItems() {
    for (auto& entry : items())
        g_object_unref(entry.second);
    items().clear();
}

// Extensions are keyed by the path as spelled and kept until the process ends. A load that throws
// stores nothing, so the next call tries again.
LoadedExtension& loadExtension(const std::string& path) {
    static std::map<std::string, std::unique_ptr<LoadedExtension>> loaded;
    auto found = loaded.find(path);
    if (found != loaded.end())
        return *found->second;
    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a test.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throw std::runtime_error(std::string("cannot load the extension: ") + dlerror());
    auto initialize = reinterpret_cast<void (*)(GTypeModule*)>(dlsym(handle, "nautilus_module_initialize"));
    auto listTypes =
        reinterpret_cast<void (*)(const GType**, int*)>(dlsym(handle, "nautilus_module_list_types"));
    // The shutdown function only has to exist; the harness does not call it.
    if (!initialize || !listTypes || !dlsym(handle, "nautilus_module_shutdown"))
        throw std::runtime_error("the extension lacks an entry point");
    auto* module = static_cast<TestModule*>(g_object_new(moduleType(), nullptr));
    module->initialize = initialize;
    g_type_module_set_name(G_TYPE_MODULE(module), path.c_str());
    if (!g_type_module_use(G_TYPE_MODULE(module)))
        throw std::runtime_error("the extension's module did not load");
    // The type list can be read only after the module was used, because its types are registered
    // during that step.
    const GType* types = nullptr;
    int count = 0;
    listTypes(&types, &count);
    if (count != 1)
        throw std::runtime_error("the extension lists other than one type");
    auto extension = std::make_unique<LoadedExtension>();
    extension->type = types[0];
    extension->provider = G_OBJECT(g_object_new(types[0], nullptr));
    return *loaded.emplace(path, std::move(extension)).first->second;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of zero. Iterations do not block; when nothing was dispatched, the short sleep keeps the
// loop from spinning.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

NautilusOperationResult startUpdate(const LoadedExtension& extension, FakeItem& item,
                                    NautilusOperationHandle** handle) {
    // The closure carries the item as a bare pointer, so the item must stay alive until the update
    // has completed.
    GClosure* closure = g_cclosure_new(G_CALLBACK(completed), item.info, nullptr);
    // g_cclosure_new sets no marshaller, and without one the closure could not be invoked.
    g_closure_set_marshal(closure, g_cclosure_marshal_generic);
    // A new closure has one floating reference. Taking another makes two and sinking drops the
    // floating one, which leaves exactly the one released below.
    g_closure_ref(closure);
    g_closure_sink(closure);
    *handle = nullptr;
    NautilusOperationResult result =
        nautilus_info_provider_update_file_info(extension.info(), item.info, closure, handle);
    g_closure_unref(closure);
    return result;
}

std::vector<std::string> updateAndWait(const LoadedExtension& extension, FakeItem& item) {
    NautilusOperationHandle* handle = nullptr;
    // Read before the update starts, so that completions of earlier updates are not taken for this
    // one.
    int before = item.completions();
    if (startUpdate(extension, item, &handle) == NAUTILUS_OPERATION_IN_PROGRESS)
        if (!runUntil([&] { return item.completions() > before; }))
            throw std::runtime_error("the update did not complete");
    // Emblems are not cleared between updates, so a second update of the same item returns the
    // earlier ones too.
    return item.emblems();
}

// A property that is null becomes an empty string. The list and its items stay with the caller.
std::vector<MenuEntry> describe(GList* list) {
    std::vector<MenuEntry> entries;
    for (GList* entry = list; entry; entry = entry->next) {
        char* name = nullptr;
        char* label = nullptr;
        char* tip = nullptr;
        // g_object_get hands out copies of string properties, hence the three g_free calls.
        g_object_get(entry->data, "name", &name, "label", &label, "tip", &tip, nullptr);
        entries.push_back({name ? name : "", label ? label : "", tip ? tip : ""});
        g_free(name);
        g_free(label);
        g_free(tip);
    }
    return entries;
}

} // namespace Velmora::Testing
