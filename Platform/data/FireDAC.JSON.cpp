// Data-set lists and change sets to and from their JSON transfer form.
#include "FireDAC.JSON.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "FireDAC.Storage.h"
#include "FireDAC.Transfer.h"

namespace FireDAC {

namespace {

using TKind = EFDStorageException::TKind;

const boost::json::object& AsObject(const boost::json::value& json, const char* what) {
    if (!json.is_object()) throw EFDStorageException(TKind::BadJson, fmt::format("A {} must be a JSON object", what));
    return json.get_object();
}

// Decodes one member, naming it in the error.
template <class Load>
auto LoadMember(const boost::json::key_value_pair& member, const char* what, std::size_t maxBytes, Load load) {
    if (!member.value().is_string())
        throw EFDStorageException(
            TKind::BadJson, fmt::format("{} \"{}\": the value is not a text", what, std::string_view(member.key())));
    try {
        const boost::json::string& text = member.value().get_string();
        return load(Transfer::DecodeStorage(std::string_view(text), maxBytes));
    } catch (const EFDStorageException& e) {
        throw EFDStorageException(e.Kind(),
                                  fmt::format("{} \"{}\": {}", what, std::string_view(member.key()), e.what()));
    }
}

} // namespace

boost::json::object DataSetsToJSON(TFDJSONDataSets& list) {
    boost::json::object out;
    for (const auto& pair : list) out.emplace(pair.Name, pair.DataSet->TransferText());
    return out;
}

namespace {

// The process-wide inflation budget.
class TInflateBudget {
public:
    static TInflateBudget& Instance() {
        static TInflateBudget budget;
        return budget;
    }

    void Set(std::size_t bytes, std::chrono::milliseconds wait) {
        {
            std::lock_guard guard(lock_);
            limit_ = bytes;
            wait_ = wait;
        }
        freed_.notify_all();
    }

    std::size_t InUse() {
        std::lock_guard guard(lock_);
        return inUse_;
    }

    // Takes bytes, waiting for other change sets to end; a clear error when they do not in time.
    void Take(std::size_t bytes) {
        std::unique_lock guard(lock_);
        if (bytes > limit_)
            throw EFDException(fmt::format("The change set inflates to {} bytes, more than the {} bytes "
                                           "set aside for all change sets together",
                                           bytes, limit_));
        if (!freed_.wait_for(guard, wait_, [&] { return limit_ - std::min(inUse_, limit_) >= bytes; }))
            throw EFDException(
                fmt::format("The change set inflates to {} bytes, and the memory set aside for change sets is "
                            "taken by others being applied now; try again shortly",
                            bytes));
        inUse_ += bytes;
    }

    void Give(std::size_t bytes) noexcept {
        {
            std::lock_guard guard(lock_);
            inUse_ -= std::min(bytes, inUse_);
        }
        freed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable freed_;
    std::size_t limit_ = DefaultInflateBudgetBytes;
    std::chrono::milliseconds wait_ = DefaultInflateBudgetWait;
    std::size_t inUse_ = 0;
};

const boost::json::string& MemberText(const boost::json::key_value_pair& member, const char* what) {
    if (!member.value().is_string())
        throw EFDStorageException(
            TKind::BadJson, fmt::format("{} \"{}\": the value is not a text", what, std::string_view(member.key())));
    return member.value().get_string();
}

// Runs work for one member, naming the member in its storage errors.
template <class F>
auto ForMember(const boost::json::key_value_pair& member, const char* what, F&& work) {
    try {
        return work();
    } catch (const EFDStorageException& e) {
        throw EFDStorageException(e.Kind(),
                                  fmt::format("{} \"{}\": {}", what, std::string_view(member.key()), e.what()));
    }
}

} // namespace

void SetInflateBudget(std::size_t bytes, std::chrono::milliseconds wait) {
    TInflateBudget::Instance().Set(bytes, wait);
}

std::size_t InflateBudgetInUse() { return TInflateBudget::Instance().InUse(); }

TFDInflateLease& TFDInflateLease::operator=(TFDInflateLease&& other) noexcept {
    if (this != &other) {
        if (bytes_) TInflateBudget::Instance().Give(bytes_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

TFDInflateLease::~TFDInflateLease() {
    if (bytes_) TInflateBudget::Instance().Give(bytes_);
}

TFDJSONDeltas DeltasFromJSON(const boost::json::value& json, std::size_t maxTotalBytes) {
    const boost::json::object& object = AsObject(json, "change set");

    // First pass: check and count every member, keeping nothing of what it inflates to.
    std::vector<std::size_t> sizes;
    sizes.reserve(object.size());
    std::size_t total = 0;
    for (const auto& member : object) {
        const boost::json::string& text = MemberText(member, "Delta");
        sizes.push_back(ForMember(member, "Delta", [&] {
            const std::string stream = Transfer::DecodeBase64(std::string_view(text));
            try {
                return Transfer::InflatedSize(stream, maxTotalBytes - total);
            } catch (const EFDStorageException& e) {
                if (e.Kind() != TKind::TooLarge) throw;
                throw EFDStorageException(
                    TKind::TooLarge, fmt::format("the change set inflates to more than {} bytes ({} MiB), the most one "
                                                 "call may carry; send the changes in smaller parts",
                                                 maxTotalBytes, maxTotalBytes >> 20));
            }
        }));
        total += sizes.back();
    }

    TFDJSONDeltas deltas;
    if (total > 0) {
        TInflateBudget::Instance().Take(total);
        deltas.Lease = TFDInflateLease(total);
    }

    // Second pass: one member's storage at a time, inflated into a buffer of its exact size.
    std::size_t i = 0;
    for (const auto& member : object) {
        const std::size_t size = sizes[i++];
        TFDDelta delta = ForMember(member, "Delta", [&] {
            std::string storage =
                Transfer::InflateExact(Transfer::DecodeBase64(std::string_view(member.value().get_string())), size);
            return Storage::LoadDelta(std::move(storage));
        });
        deltas.Add(std::string(member.key()), std::move(delta));
    }
    return deltas;
}

TFDMemTableList DataSetsFromJSON(const boost::json::value& json, std::size_t maxStorageBytes) {
    TFDMemTableList list;
    for (const auto& member : AsObject(json, "data-set list")) {
        TFDMemTable table = LoadMember(member, "Data set", maxStorageBytes,
                                       [](const std::string& bytes) { return Storage::LoadDataSet(bytes); });
        table.Name = std::string(member.key());
        list.emplace_back(table.Name, std::move(table));
    }
    return list;
}

boost::json::object DeltasToJSON(const TFDJSONDeltas& deltas) {
    boost::json::object out;
    for (const auto& pair : deltas) {
        out.emplace(pair.Name, Storage::SaveWithVersion([&](std::uint8_t version) {
                        Transfer::TDeflateSink sink;
                        {
                            Storage::TWriter writer(sink, version);
                            writer.BeginDelta(pair.Delta.Meta);
                            for (const TFDChange& change : pair.Delta.Changes) writer.Change(change);
                            writer.Finish();
                        }
                        sink.Finish();
                        return sink.ToBase64Lines();
                    }));
    }
    return out;
}

} // namespace FireDAC
