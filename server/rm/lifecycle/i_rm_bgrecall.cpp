// Background recall: the list of media waiting for it, the two drive counters with their limits
// ("Host" and every other library), and the operations by which recall jobs reserve, release,
// list and reset. A nested operation's tlx::i_ZynException leaves them unchanged; only an own
// exception (the remote-call ladder's, the configuration parser's) is mapped at the boundary,
// so that an outside caller gets its code instead of an unknown broker exception.
#include "i_rm_impl.h"
#include "rm_cat.h"

namespace
{

// Compared exactly, case included, with the library name of a drive or medium: a match selects the
// Host counter and limit, and every other name falls to the attached pair.
const char* const rm_BG_HOST_LIBRARY = "Host";

// Not found, as the database raises it (100) or another record reports it (1004).
bool rm_IsNotFound(const tlx::i_ZynException& a_e)
{
    return a_e.errorCode == rmdb_NOT_FOUND || a_e.errorCode == ie_RMDB_NOTFOUND;
}

// Gives the caller a heap sequence to own; assigned to an out parameter, it passes on to the
// client. The CORBA mapping allows no null pointer for an out sequence, so a call that finds
// nothing still needs this empty list.
tlx::StringList* rm_NewStringList()
{
    tlx::StringList* l = new tlx::StringList();
    l->length(0);
    return l;
}

// Grows the list by one and fills the new last place: with length 2 the text lands at index 2 and
// the length becomes 3. The element takes over the duplicated string, so the list does not depend
// on how long a_text lives.
void rm_Append(tlx::StringList& a_list, const char* a_text)
{
    const CORBA::ULong n = a_list.length();
    a_list.length(n + 1);
    a_list[n] = CORBA::string_dup(a_text);
}

// Maps own exceptions only; everything else passes unchanged.
template <class F> auto rm_BgBoundary(const log_FunctionID& a_id, F&& a_body) -> decltype(a_body())
{
    try
    {
        // Returning the call itself lets one template serve bodies without a result as well as the
        // Boolean one of ReserveBckgrndRecallResource, because C++ allows a void expression to be
        // returned from a void function.
        return a_body();
    }
    catch (const zyn_BaseException&)
    {
        ipc_MapServantException(a_id);
    }
}

} // namespace

// Counts the usable drives of both classes afresh and takes the configured reserve off each. It
// takes no lock itself; AddBackgroundRecallMedium calls it with the counter mutex held. The
// counters of running recalls are left alone, so a new limit applies to reservations that already
// exist.
void i_ResourceManager_i::SetBackgroundRecallLimit()
{
    log_FUNC_CLS_m(i_ResourceManager_i, SetBackgroundRecallLimit);
    m_maxBgRecallsHost = 0;
    m_maxBgRecallsAttached = 0;
    tlx::i_DriveSeq_t_var drives = SelectAllDrives();
    for (CORBA::ULong i = 0; i < drives->length(); ++i)
    {
        // An unavailable drive adds no capacity: with four Host drives, one of them unavailable,
        // the Host count is 3.
        if ((drives[i].status & dst_UNAVAILABLE) != 0)
        {
            continue;
        }
        if (std::string(drives[i].libraryName.in()) == rm_BG_HOST_LIBRARY)
        {
            ++m_maxBgRecallsHost;
        }
        else
        {
            ++m_maxBgRecallsAttached;
        }
    }
    const int32_t reserved = ReadServerCfg().resDrivesRecall;
    // The full reserve comes off each class separately, and a class without drives stays at 0.
    // With 3 Host drives, no attached ones and a reserve of 1, the limits become 2 and 0. A
    // reserve larger than the count gives a negative limit, which admits no recall, since the test
    // in ReserveBckgrndRecallResource is counter < limit.
    if (m_maxBgRecallsHost != 0)
    {
        m_maxBgRecallsHost -= reserved;
    }
    if (m_maxBgRecallsAttached != 0)
    {
        m_maxBgRecallsAttached -= reserved;
    }
    log_DBG_m(dbg_DETAIL, "Background recall limits: Host " << m_maxBgRecallsHost << ", attached "
                                                            << m_maxBgRecallsAttached
                                                            << " (reserved " << reserved << ")");
}

// Enters a medium as waiting for recall. The mutex is held across the limit calculation and the
// insertion, so no reservation can see the new entry with old limits.
void i_ResourceManager_i::AddBackgroundRecallMedium(const bgRecallMedia& a_entry)
{
    log_FUNC_CLS_m(i_ResourceManager_i, AddBackgroundRecallMedium);
    cmn_MutexLock l(m_bgRecallResourceCounter_x);
    // Limits are refreshed here just when the list goes from empty to filled; a drive that changes
    // state while media wait has no effect until the list has run empty and another medium
    // arrives. Doing this before the insertion matters: if reading the drives fails, the list is
    // still empty and the next call calculates again.
    if (m_bgRecallMedia.empty())
    {
        SetBackgroundRecallLimit();
    }
    m_bgRecallMedia.insert(a_entry);
    log_DBG_m(dbg_DETAIL, "Added media " << a_entry.m_mediaKey << " in partition "
                                         << a_entry.m_partName << " in library "
                                         << a_entry.m_libName << " to recall list");
}

// The partition of a pool, "" when the pool or its partition is not found or the pool has none.
std::string i_ResourceManager_i::BgRecallPoolPartition(const std::string& a_poolUUID)
{
    log_FUNC_CLS_m(i_ResourceManager_i, BgRecallPoolPartition);
    // Without a pool UUID there is nothing to look up, so the database is not asked.
    if (a_poolUUID.empty())
    {
        return "";
    }
    try
    {
        tlx::i_MediaPool_t_var pool = SelectMediaPoolbyUUID(a_poolUUID.c_str());
        // A pool that belongs to no partition is a normal case and is answered before the
        // partition lookup.
        if (pool->partitionUUIDString.in()[0] == '\0')
        {
            return "";
        }
        tlx::i_Partition_t_var p = SelectPartitionByUUID(pool->partitionUUIDString.in());
        return p->partitionName.in();
    }
    catch (const tlx::i_ZynException& e)
    {
        // Just "not found" is turned into an empty name. Any other database failure goes on to the
        // caller, which would otherwise take it for a medium without a partition and leave it out
        // of the recall list.
        if (!rm_IsNotFound(e))
        {
            throw;
        }
    }
    return "";
}

// An empty serial number names no medium of its own (the database would find another medium
// with an empty one), so the medium's pool gives the partition then. The rebuild at start-up
// (a_byPool) always goes by the pool.
std::string i_ResourceManager_i::BgRecallPartitionOf(const tlx::i_Medium_t& a_medium, bool a_byPool)
{
    log_FUNC_CLS_m(i_ResourceManager_i, BgRecallPartitionOf);
    const std::string serial = a_medium.mediumSerialNo.in();
    std::string part;
    if (!a_byPool && !serial.empty())
    {
        CORBA::Boolean found = false;
        tlx::i_Partition_t_var p = RMSelectPartitionByMediaSN(serial.c_str(), found);
        // When the serial number finds no partition, the name stays empty and the pool is not
        // tried instead; the warning below then reports the medium.
        if (found)
        {
            part = p->partitionName.in();
        }
    }
    else
    {
        part = BgRecallPoolPartition(a_medium.poolUUIDString.in());
    }
    // An empty result tells the caller not to enter the medium. The event is written here, so the
    // caller can skip it without reporting it again.
    if (part.empty())
    {
        log_WriteEvent(evt_WARNING, "Medium " + std::string(a_medium.barcode.in()) +
                                        " not entered for background recall: no partition "
                                        "holds it.");
    }
    return part;
}

// Rebuilds the waiting list from the database and forgets all reservations. List, reservation map
// and counters are cleared under one lock, because a counter without its map entries could never
// be counted down again by ReleaseBckgrndRecallResource.
void i_ResourceManager_i::InitialiseBackgroundRecall()
{
    log_FUNC_CLS_m(i_ResourceManager_i, InitialiseBackgroundRecall);
    rm_BgBoundary(s_fnID_,
                  [&]
                  {
                      {
                          // The inner block releases the mutex before the database is read and
                          // before AddBackgroundRecallMedium, which locks the same mutex itself,
                          // is called.
                          cmn_MutexLock l(m_bgRecallResourceCounter_x);
                          m_bgRecallMedia.clear();
                          m_bgRecallReserved.clear();
                          m_bgRecallResourceCounterHost = 0;
                          m_bgRecallResourceCounterAttached = 0;
                      }
                      tlx::i_MediumSeq_t media;
                      dbo_SelectBgRecallMedia(media, *m_DBThread).Execute();
                      for (CORBA::ULong i = 0; i < media.length(); ++i)
                      {
                          const tlx::i_Medium_t& m = media[i];
                          const std::string part = BgRecallPartitionOf(m, true);
                          if (!part.empty())
                          {
                              // The list was just emptied, so the first medium entered here also
                              // makes AddBackgroundRecallMedium calculate the drive limits.
                              AddBackgroundRecallMedium(
                                  bgRecallMedia(m.mediumKey, m.libraryName.in(), part));
                          }
                      }
                  });
}

// Picks the first waiting medium of the partition that can be recalled now and moves it from the
// list to the reservation map. The result says whether the partition had no waiting medium left,
// not whether one was reserved: key 0 with false means that media wait but none can start yet, key
// 0 with true that nothing is left. Taking the last entry still returns false; the next call
// returns true.
CORBA::Boolean i_ResourceManager_i::ReserveBckgrndRecallResource(const char* a_partName,
                                                                 tlx::i_DBKey_t& a_mediaKey,
                                                                 tlx::i_Index_t& a_loadedVolNr)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ReserveBckgrndRecallResource);
    return rm_BgBoundary(
        s_fnID_,
        [&]
        {
            // Both outputs get their "none" values before anything can fail or be skipped.
            a_mediaKey = 0;
            a_loadedVolNr = -1;
            bool listEmpty = true;
            // A null partition name is compared as an empty one, because building a std::string
            // from a null pointer is undefined.
            const std::string partName = a_partName != nullptr ? a_partName : "";
            const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
            // Held over the whole search, database reads included, so that two callers can neither
            // reserve the same entry nor both pass the limit test with one place left.
            cmn_MutexLock l(m_bgRecallResourceCounter_x);
            const bool hadEntries = !m_bgRecallMedia.empty();
            // The loop header does not advance the iterator, because erasing an entry already
            // yields the next one; each path that keeps its entry must therefore step on by
            // itself.
            for (auto it = m_bgRecallMedia.begin(); it != m_bgRecallMedia.end();)
            {
                if (it->m_partName != partName)
                {
                    ++it;
                    continue;
                }
                tlx::i_Medium_t_var medium;
                try
                {
                    medium = SelectMediumByKey(it->m_mediaKey);
                }
                catch (const tlx::i_ZynException& e)
                {
                    // A failure other than "not found" ends the call and leaves this entry on the
                    // list for a later attempt.
                    if (!rm_IsNotFound(e))
                    {
                        throw;
                    }
                    log_ERR_m(log_WARNING, "Medium " << it->m_mediaKey << " of partition "
                                                     << it->m_partName
                                                     << " is gone; dropped from the recall list.");
                    it = m_bgRecallMedia.erase(it);
                    continue;
                }
                // Set before the scan, place and limit tests, so that a medium which merely has to
                // wait still counts as work left for this partition.
                listEmpty = false;
                // Written for every medium examined, so when no key is returned it holds the
                // volume of the last one looked at.
                a_loadedVolNr = medium->currentVolume;
                // A medium still to be scanned is passed over but stays on the list, and a later
                // call looks at it again.
                if ((medium->status & rmdb_MEDIUM_NEEDS_SCAN) != 0)
                {
                    log_DBG_m(dbg_DETAIL, "Media " << medium->barcode.in() << " awaiting scan");
                    ++it;
                    continue;
                }
                bool chosen = false;
                // Stays uncounted for a medium chosen in no-LA mode; the release then changes
                // neither counter.
                rm_BgRecallClass_e cls = rm_BG_UNCOUNTED;
                if (noLA)
                {
                    // In this mode just a medium already in a drive is chosen, and the drive
                    // limits are not applied.
                    chosen = medium->driveName.in()[0] != '\0';
                }
                else if (medium->slotAddr.in()[0] != '\0')
                {
                    // The class comes from the library in the record just read, not from the one
                    // noted when the medium was entered, so a medium that has moved since is
                    // counted where it is now.
                    const bool host = std::string(medium->libraryName.in()) == rm_BG_HOST_LIBRARY;
                    int32_t& counter =
                        host ? m_bgRecallResourceCounterHost : m_bgRecallResourceCounterAttached;
                    const int32_t limit = host ? m_maxBgRecallsHost : m_maxBgRecallsAttached;
                    // With limit 2 and counter 1 the medium is taken and the counter becomes 2;
                    // the next candidate of this class stays on the list until a release brings
                    // the counter down.
                    if (counter < limit)
                    {
                        ++counter;
                        chosen = true;
                        cls = host ? rm_BG_HOST : rm_BG_ATTACHED;
                    }
                }
                if (chosen)
                {
                    a_mediaKey = it->m_mediaKey;
                    // The class is stored with the key so that the release reaches the same
                    // counter even if the medium changes library meanwhile. This must come before
                    // the erase, which invalidates the iterator; the break then keeps it from
                    // being used again.
                    m_bgRecallReserved[it->m_mediaKey] = std::make_pair(it->m_partName, cls);
                    m_bgRecallMedia.erase(it);
                    break;
                }
                ++it;
            }
            if (hadEntries)
            {
                log_DBG_m(dbg_DETAIL, m_maxBgRecallsHost);
                log_DBG_m(dbg_DETAIL, "Host counter is     " << m_bgRecallResourceCounterHost);
                log_DBG_m(dbg_DETAIL, "Attached counter is " << m_bgRecallResourceCounterAttached);
                log_DBG_m(dbg_DETAIL, "Returning media key " << a_mediaKey);
            }
            log_DBG_m(dbg_DETAIL, "Returning listEmpty " << (listEmpty ? 1 : 0));
            return listEmpty;
        });
}

// Only a reservation this servant made is given back, to the class it was counted in; the
// partition name is not used.
void i_ResourceManager_i::ReleaseBckgrndRecallResource(const char*, tlx::i_DBKey_t a_mediaKey)
{
    log_FUNC_CLS_m(i_ResourceManager_i, ReleaseBckgrndRecallResource);
    rm_BgBoundary(s_fnID_,
                  [&]
                  {
                      cmn_MutexLock l(m_bgRecallResourceCounter_x);
                      auto it = m_bgRecallReserved.find(a_mediaKey);
                      // An unknown key changes nothing, so releasing the same medium twice lowers
                      // the counter once.
                      if (it == m_bgRecallReserved.end())
                      {
                          log_ERR_m(log_WARNING,
                                    "Medium " << a_mediaKey
                                              << " is not reserved for background recall; no "
                                                 "counter changed.");
                          return;
                      }
                      // Stays null for an uncounted reservation, which never raised a counter.
                      int32_t* counter = nullptr;
                      if (it->second.second == rm_BG_HOST)
                      {
                          counter = &m_bgRecallResourceCounterHost;
                      }
                      else if (it->second.second == rm_BG_ATTACHED)
                      {
                          counter = &m_bgRecallResourceCounterAttached;
                      }
                      // The test for more than 0 keeps a counter from going negative, which would
                      // let more recalls through than the limit allows.
                      if (counter != nullptr && *counter > 0)
                      {
                          --*counter;
                      }
                      log_DBG_m(dbg_DETAIL,
                                "Released media "
                                    << a_mediaKey << " of partition " << it->second.first
                                    << "; Host counter " << m_bgRecallResourceCounterHost
                                    << ", attached counter " << m_bgRecallResourceCounterAttached);
                      // Erased last, because the log line above still reads the entry. The medium
                      // does not return to the waiting list; that takes a new
                      // AddBackgroundRecallMedium.
                      m_bgRecallReserved.erase(it);
                  });
}

// Sorts the media of one partition by their recall status bits, going from partition to pools to
// media. The data comes from the database and not from the waiting list, so media already reserved
// by a job appear as long as their status bit is set.
void i_ResourceManager_i::SelectBackgroundRecallMediaPart(const char* a_partName,
                                                          tlx::StringList_out a_reservedOnline,
                                                          tlx::StringList_out a_reservedOffline,
                                                          tlx::StringList_out a_complete)
{
    log_FUNC_CLS_m(i_ResourceManager_i, SelectBackgroundRecallMediaPart);
    rm_BgBoundary(s_fnID_,
                  [&]
                  {
                      a_reservedOnline = rm_NewStringList();
                      a_reservedOffline = rm_NewStringList();
                      a_complete = rm_NewStringList();
                      const bool noLA = g_cmn.envVar.GetOperationMode() == TLX_NO_LA_MODE;
                      tlx::i_Partition_t_var part = ipc_CALL_m(SelectPartition(a_partName));
                      tlx::i_MediaPoolSeq_t_var pools =
                          ipc_CALL_m(SelectMediaPoolByPartition(part->partitionUUIDString.in()));
                      for (CORBA::ULong p = 0; p < pools->length(); ++p)
                      {
                          tlx::i_MediumSeq_t_var media =
                              ipc_CALL_m(SelectMediumByPool(pools[p].mediaPoolKey));
                          for (CORBA::ULong i = 0; i < media->length(); ++i)
                          {
                              const tlx::i_Medium_t& m = media[i];
                              // The pending bit is tested first, so a medium that carries both
                              // bits is listed as reserved and not also as complete.
                              if ((m.status & rmdb_MEDIUM_BG_RECALL) != 0)
                              {
                                  // Online means having a slot address; in no-LA mode a medium in
                                  // a drive counts too, matching what ReserveBckgrndRecallResource
                                  // accepts in that mode.
                                  const bool online = m.slotAddr.in()[0] != '\0' ||
                                                      (noLA && m.driveName.in()[0] != '\0');
                                  rm_Append(online ? *a_reservedOnline.ptr()
                                                   : *a_reservedOffline.ptr(),
                                            m.barcode.in());
                              }
                              else if ((m.status & rmdb_MEDIUM_BG_RECALL_DONE) != 0)
                              {
                                  rm_Append(*a_complete.ptr(), m.barcode.in());
                              }
                          }
                      }
                  });
}

// Joins the per-partition lists of SelectBackgroundRecallMediaPart into three lists for all
// partitions. A failure in one partition ends the whole call, so a partial result is not passed
// off as complete.
void i_ResourceManager_i::SelectBackgroundRecallMedia(tlx::StringList_out a_reservedOnline,
                                                      tlx::StringList_out a_reservedOffline,
                                                      tlx::StringList_out a_complete)
{
    log_FUNC_CLS_m(i_ResourceManager_i, SelectBackgroundRecallMedia);
    rm_BgBoundary(s_fnID_,
                  [&]
                  {
                      a_reservedOnline = rm_NewStringList();
                      a_reservedOffline = rm_NewStringList();
                      a_complete = rm_NewStringList();
                      tlx::i_PartSeq_t_var parts = ipc_CALL_m(SelectAllPartition());
                      for (CORBA::ULong p = 0; p < parts->length(); ++p)
                      {
                          // Declared inside the loop so that each partition's lists are freed
                          // before the next; rm_Append copies the texts out first.
                          tlx::StringList_var on, off, done;
                          SelectBackgroundRecallMediaPart(parts[p].partitionName.in(), on.out(),
                                                          off.out(), done.out());
                          for (CORBA::ULong i = 0; i < on->length(); ++i)
                          {
                              rm_Append(*a_reservedOnline.ptr(), on[i]);
                          }
                          for (CORBA::ULong i = 0; i < off->length(); ++i)
                          {
                              rm_Append(*a_reservedOffline.ptr(), off[i]);
                          }
                          for (CORBA::ULong i = 0; i < done->length(); ++i)
                          {
                              rm_Append(*a_complete.ptr(), done[i]);
                          }
                      }
                  });
}

// Calls off background recall: empties the waiting list, then clears the recall bits of media and
// volumes in the database. Reservations and counters are kept, so jobs already under way can still
// give back their place.
void i_ResourceManager_i::ResetBackgroundRecall()
{
    log_FUNC_CLS_m(i_ResourceManager_i, ResetBackgroundRecall);
    rm_BgBoundary(s_fnID_,
                  [&]
                  {
                      {
                          // The list goes first, so that no waiting medium can be reserved while
                          // its status is being cleared, and the lock ends before the long run
                          // through the database.
                          cmn_MutexLock l(m_bgRecallResourceCounter_x);
                          m_bgRecallMedia.clear();
                      }
                      tlx::i_MediumSeq_t_var media = ipc_CALL_m(SelectAllMedia());
                      for (CORBA::ULong i = 0; i < media->length(); ++i)
                      {
                          // The two bits are tested independently, so a medium with both gets both
                          // cleared, and media with neither cause no update.
                          if ((media[i].status & rmdb_MEDIUM_BG_RECALL) != 0)
                          {
                              MediumStatusClear(media[i].barcode.in(), rmdb_MEDIUM_BG_RECALL);
                          }
                          if ((media[i].status & rmdb_MEDIUM_BG_RECALL_DONE) != 0)
                          {
                              MediumStatusClear(media[i].barcode.in(), rmdb_MEDIUM_BG_RECALL_DONE);
                          }
                      }
                      tlx::i_MediumVolSeq_t_var vols = ipc_CALL_m(SelectAllMediumVol());
                      for (CORBA::ULong i = 0; i < vols->length(); ++i)
                      {
                          // The same pattern for volumes: status 0xC0 leads to two calls, 0x40 to
                          // one, and 0 to none.
                          if ((vols[i].status & 0x80) != 0)
                          {
                              MediumVolStatusClear(vols[i].medVolId.in(), 0x80);
                          }
                          if ((vols[i].status & 0x40) != 0)
                          {
                              MediumVolStatusClear(vols[i].medVolId.in(), 0x40);
                          }
                      }
                  });
}

i_ResourceManager_i::BgRecallState i_ResourceManager_i::GetBgRecallState()
{
    cmn_MutexLock l(m_bgRecallResourceCounter_x);
    // List, counters and limits are copied under one lock, so they belong to the same moment. The
    // values fill BgRecallState by position and must keep the order of its members.
    BgRecallState s{{m_bgRecallMedia.begin(), m_bgRecallMedia.end()},
                    m_bgRecallResourceCounterHost,
                    m_bgRecallResourceCounterAttached,
                    m_maxBgRecallsHost,
                    m_maxBgRecallsAttached};
    return s;
}
