#pragma once
// The catalogue: subscription plans, payment methods and system settings, which the tool
// copies whole from the source. Names that MySQL reserves (`system`, `key`, `desc`, `show`)
// need no care: the mapping back-quotes every name it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/datetime.h"
#include "model/column_spec.h"
#include "model/text.h"

namespace mig {

struct Subscribe {
    int64_t Id = 0;
    Text Name;
    Text Language;
    Text Description;
    int64_t UnitPrice = 0;
    Text UnitTime;
    Text Discount;  // a text here, unlike Order's
    int64_t Replacement = 0;
    int64_t Inventory = 0;
    int64_t Traffic = 0;
    int64_t SpeedLimit = 0;
    int64_t DeviceLimit = 0;
    int64_t Quota = 0;
    std::optional<bool> NewUserOnly;
    Text Nodes;
    Text NodeTags;
    std::optional<bool> Show;
    std::optional<bool> Sell;
    int64_t Sort = 0;
    int64_t DeductionRatio = 0;
    std::optional<bool> AllowDeduction;
    int64_t ResetCycle = 0;
    std::optional<bool> RenewalReset;
    bool ShowOriginalPrice = false;  // the type's one flag that is not optional
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "subscribe"; }
    static const ColumnList<Subscribe>& Columns();
};

// No time fields: a payment row is written with its source values only.
struct Payment {
    int64_t Id = 0;
    Text Name;
    Text Platform;
    Text Icon;
    Text Domain;
    Text Config;
    Text Description;
    uint64_t FeeMode = 0;
    int64_t FeePercent = 0;
    int64_t FeeAmount = 0;
    std::optional<bool> Enable;
    Text Token;

    static constexpr std::string_view TableName() { return "payment"; }
    static const ColumnList<Payment>& Columns();
};

struct System {
    int64_t Id = 0;
    Text Category;
    Text Key;
    Text Value;
    Text Type;  // a text here, unlike the Type of Order and SystemLog
    Text Desc;
    DateTime CreatedAt;
    DateTime UpdatedAt;

    static constexpr std::string_view TableName() { return "system"; }
    static const ColumnList<System>& Columns();
};

}  // namespace mig
