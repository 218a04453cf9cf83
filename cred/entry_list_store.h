// What the trust list and the session cache share: an IVC of entries held under one KVC
// key of one configuration, written back whole after every change. The configuration
// exists exactly while the list has entries, and a change whose save fails is undone in
// memory as well.
//
// Each store traces in its own words: a step that fails is handed to the tracer of the
// calling method, so that the line names the store and its method.
#pragma once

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
    const DWORD m_configuration;
    const DWORD m_listKey;
};
} // namespace rv::ql::cred
