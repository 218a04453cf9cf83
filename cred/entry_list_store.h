// What the trust list and the session cache share: an IVC of entries held under one KVC
// key of one configuration, written back whole after every change. The configuration
// exists exactly while the list has entries, and a change whose save fails is undone in
// memory as well.
//
// Other processes change the same lists (qlctl beside a running host, two hosts pairing at
// once). Every read first brings the list in line with what is stored now, which costs one
// look at the store's change stamp when nothing changed; every change reads the stored list,
// applies itself and writes the list back inside one write transaction of the settings store,
// so that two processes changing a list at once both keep their change.
//
// Each store traces in its own words: a step that fails is handed to the tracer of the
// calling method, so that the line names the store and its method.
#pragma once

#include "config/stored_configuration.h"
#include "platform/zblib/critical_section.h"
#include "qlmod/configuration.h"
#include "qlmod/ivc.h"
#include "qlmod/smart_ptr.h"

namespace rv::ql::cred
{
class CEntryListStore
{
public:
    enum class EListStep
    {
        AlreadyInitialized, // Initialize on a store that has its list
        NoManager,
        NoMemory,       // the IVC could not be made
        NotPresent,     // Load: no configuration
        NoData,         // the configuration's KVC, with the result
        NoList,         // Load: nothing under the list key
        NotList,        // Load: what is there is not an IVC
        NotGenerated,   // emptying a list whose configuration is not there, with the result
        CreateFailed,   // Save: the configuration could not be made
        DeleteFailed,   // emptying: the configuration could not be deleted
        SetFailed,      // Save: the list could not be put under its key
        Saving,         // Save: about to write the configuration
        SaveFailed,     // Save: the write failed, with the result
        NotInitialized, // DeleteAll before Initialize
        ClearFailed,    // DeleteAll: the list did not empty
    };
    // Captureless lambdas of the store's methods; hr is the result the step traces.
    using StepTracer = void (*)(EListStep step, HRESULT hr);

    CEntryListStore(DWORD configuration, DWORD listKey) : m_configuration(configuration), m_listKey(listKey)
    {
    }
    virtual ~CEntryListStore() = default;
    CEntryListStore(const CEntryListStore&) = delete;
    CEntryListStore& operator=(const CEntryListStore&) = delete;

protected:
    // An empty list and the configuration manager to store it through.
    HRESULT InitializeList(IConfigurationManager* manager, StepTracer trace);
    // Takes the stored list as it stands; the store drops what it cannot use.
    HRESULT LoadList(StepTracer trace);
    // Writes the list into the configuration, or deletes the configuration.
    HRESULT SaveList(bool deleteConfiguration, StepTracer trace);
    // The store's SaveList with its own texts.
    virtual HRESULT Save(bool deleteConfiguration) = 0;
    // Empties the list and deletes the configuration; everything is put back when that fails.
    HRESULT ClearList(StepTracer trace);
    // Removes the items of the list that are not usable entries of the store.
    virtual void DropUnusableItems() = 0;

    // Makes the list what is stored now (read again only when the store changed since it was
    // read or written); every read starts with it. A list that cannot be read gives the
    // failure, so that nothing is answered from what may be out of date.
    HRESULT RefreshList();
    // One change: begins a write transaction of the settings store and makes the list what is
    // stored; the change is then made to the list and saved (Save) as before, and
    // EndListChange commits it when its result succeeded, or undoes it. The configuration is
    // had before the transaction, so that nothing inside waits for the configuration manager.
    // wholeList: the change replaces whatever is stored (emptying), so a stored list that
    // does not read does not stop it.
    HRESULT BeginListChange(bool wholeList = false);
    HRESULT EndListChange(HRESULT result);
    // Changes whenever the list may have changed: read again, or changed and stored.
    QWORD ListVersion() const { return m_listVersion; }

    // A change begun by the constructor and ended with the result given to End; one that is
    // never ended is undone.
    class CChangeScope
    {
    public:
        explicit CChangeScope(CEntryListStore& store, bool wholeList = false) : m_store(store)
        {
            m_status = store.BeginListChange(wholeList);
            m_open = SUCCEEDED(m_status);
        }
        ~CChangeScope()
        {
            if (m_open)
                m_store.EndListChange(E_ABORT);
        }
        CChangeScope(const CChangeScope&) = delete;
        CChangeScope& operator=(const CChangeScope&) = delete;

        // S_OK once the change may be made, else why not.
        HRESULT Status() const { return m_status; }
        HRESULT End(HRESULT result)
        {
            m_open = false;
            return m_store.EndListChange(result);
        }

    private:
        CEntryListStore& m_store;
        HRESULT m_status = E_FAIL;
        bool m_open = false;
    };

    // Saves a change already made in memory, and undoes it when the save fails.
    template <class Undo> HRESULT SaveOrUndo(bool deleteConfiguration, const Undo& undo)
    {
        const HRESULT hr = Save(deleteConfiguration);
        if (FAILED(hr))
            undo();
        return hr;
    }

    // The list's item at index as the entry interface; false for an item that is not one.
    template <class TEntry> static bool GetEntryAt(zbLib::IVC* list, DWORD index, REFIID iid, TEntry** out)
    {
        if (list == nullptr || out == nullptr || !list->Exists(index))
            return false;
        return list->GetObjectAs(index, iid, reinterpret_cast<void**>(out)) && *out != nullptr;
    }

    zbLib::CCriticalSection m_lock;
    SmartPtr<zbLib::IVC> m_pList;
    SmartPtr<IConfigurationManager> m_pManager;

private:
    HRESULT ClearListNow(StepTracer trace);
    // Puts the list into the configuration's data and saves it (inside the change's write
    // transaction, or as a commit of its own).
    HRESULT WriteList(IConfiguration* configuration, StepTracer trace);
    // The list of the configuration's collection (a new, empty one when it holds none) in
    // place of the current one.
    HRESULT AdoptListOf(IConfiguration* configuration);
    void AdoptEmptyList();
    void NoteListChanged();

    const DWORD m_configuration;
    const DWORD m_listKey;
    QWORD m_listVersion = 0;
    // The change under way: the configuration it writes, with its transaction when it has one.
    struct CChange
    {
        bool active = false;
        SmartPtr<IConfiguration> configuration;
        SmartPtr<IStoredConfiguration> stored;
    } m_change;
};
} // namespace rv::ql::cred
