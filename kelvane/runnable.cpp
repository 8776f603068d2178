// The checks of what a simulator can run, and the messages of their refusals.
#include "kelvane/runnable.hpp"

#include <algorithm>
#include <cmath>

#include "kelvane/format.hpp"

namespace kelvane::runnable {

namespace {

// The source gap and twice it, as the messages write them (km, 32-bit).
constexpr float gap_km = static_cast<float>(ray::source_gap_km);
constexpr float twice_gap_km = static_cast<float>(2.0 * ray::source_gap_km);

// A first layer without the air layer for its P speed is refused to layered
// rays from this thickness on: the source gap, the least distance of a source
// from the bottom of its layer (km).
constexpr float buried_receiver_min_km = gap_km;

// True when a first layer of `thickness_km` (km) and `vp_km_s` (km/s) gets no
// air layer for its P speed (a caller's own air layer, compared as the
// air-layer test compares it) and is at least the gap thick: the receivers
// then lie buried at its bottom, out of the frame the layered rays measure in.
bool buries_receivers(float thickness_km, double vp_km_s) {
    return thickness_km >= buried_receiver_min_km && vp_km_s <= input::air_layer_min_vp_km_s;
}

// The first code of `rayset` that is traced through the layers (any code but
// 0, negative codes included: the tracer places the source before it reads
// the code), in configuration order; none when every code is 0.
std::optional<std::int32_t> first_layered_code(std::span<const config::RayType> rayset) {
    const auto layered = std::find_if(rayset.begin(), rayset.end(),
                                      [](config::RayType code) { return code.code != 0; });
    if (layered == rayset.end()) return std::nullopt;
    return layered->code;
}

// The first negative code of `rayset`, which no model serves; none when it
// has none.
std::optional<std::int32_t> first_negative_code(std::span<const config::RayType> rayset) {
    const auto negative = std::find_if(rayset.begin(), rayset.end(),
                                       [](config::RayType code) { return code.code < 0; });
    if (negative == rayset.end()) return std::nullopt;
    return negative->code;
}

// What a refusal of layered rays adds when the ray set holds a negative code:
// no model serves it, so every remedy but ray type 0 alone also needs it
// taken out (else it leads to the fault of the first batch).
std::string negative_code_clause(std::optional<std::int32_t> negative_code) {
    if (!negative_code) return {};
    return format("; ray type {} of the ray set is negative, which no velocity model serves (a "
                  "station run faults at the first ray of it that it traces), so take it out of "
                  "the ray set as well",
                  *negative_code);
}

// True when `layer` is thinner than twice the gap: a layered ray's start in it
// cannot keep the gap off both its interfaces, and the source search leaves
// it the gap above the bottom, so less than the gap below the top. The test
// on the thickness is free of the rounding of the moved depth.
bool thinner_than_twice_the_gap(const state::Layer& layer) {
    return layer.thickness_km < 2.0 * ray::source_gap_km;
}

// Why a row's layered rays would start far above it, for its message.
struct ReasonText {
    std::string operator()(const StartAtReceiverLevel& why) const {
        return format("at or above the receivers' level ({} km deep)",
                      static_cast<float>(why.receiver_depth_km));
    }
    std::string operator()(const StartAboveItsLayer& why) const {
        return format("above the top ({} km deep) of the layer the ray would start in, "
                      "which is {} km thick, thinner than {} km",
                      static_cast<float>(why.layer_top_km),
                      static_cast<float>(why.layer_thickness_km), gap_km);
    }
    std::string operator()(const StartNearItsLayerTop& why) const {
        return format("less than {} km below the top ({} km deep) of the layer the ray would "
                      "start in, which is {} km thick, thinner than {} km (twice the {} km "
                      "every source keeps off the interfaces of its layer)",
                      gap_km, static_cast<float>(why.layer_top_km),
                      static_cast<float>(why.layer_thickness_km), twice_gap_km, gap_km);
    }
    std::string operator()(const StartTooShallow&) const {
        return format("less than 1/{} of their depth", max_traced_depth_ratio);
    }
    std::string operator()(const StartInSlowerLayer& why) const {
        return format("in a layer of shear speed {} km/s, less than {} times the {} km/s of the "
                      "layer that holds them",
                      static_cast<float>(why.start_vsh_km_s), min_start_speed_fraction,
                      static_cast<float>(own_vsh_km_s));
    }

    double own_vsh_km_s;  // the shear speed of the layer holding the centres (km/s)
};

}  // namespace

// ---- messages ---------------------------------------------------------------

std::string display(const InconsistentSegments& error) {
    return format(
        "segment {} has {} = {} km, but segment 0 has {} km; every segment must be diced "
        "the same way because the subfault size is one quantity for the whole run",
        error.segment, error.dimension, error.found, error.expected);
}

std::string display(const UnplaceableSegment& error) {
    std::string message = format(
        "segment {} has its origin (the middle of its top edge) at latitude_deg {} and "
        "longitude_deg {}, which names no place a fault can be laid out from: its latitude must "
        "lie strictly between -90 and 90 degrees (at a pole no direction is east, so the strike "
        "has nothing to be measured from) and its longitude must be finite",
        error.segment, error.latitude_deg, error.longitude_deg);
    if (std::isfinite(error.latitude_deg) && std::fabs(error.latitude_deg) > 90.0f) {
        message += "; latitude and longitude may be swapped";
    }
    return message;
}

std::string display(const SingleLayerModel& error) {
    std::string message = format(
        "the velocity model is a single layer {} km deep with a P speed of {} km/s and "
        "gets no air layer, so there is no layer below the receiver level for the site "
        "amplification of any ray; ",
        error.depth_km, error.vp_km_s);
    if (!error.ray_code) {
        return message + format("a model needs a second layer, or a first layer deeper than {} km "
                                "with a P speed above {} km/s",
                                input::air_layer_min_depth_km, input::air_layer_min_vp_km_s);
    }
    // The only layer is the half-space: a second layer below it would be the
    // half-space instead, and leave the layer above it no room for a ray.
    return message +
           format("ray type {} and every other layered ray also need a layer of positive "
                  "thickness between the receiver level and the half-space, which this only "
                  "layer is (its thickness is not used): add above it a layer that reaches "
                  "below the fault, deeper than {} km and with a P speed above {} km/s, or use "
                  "ray type 0 alone with a second layer of any kind{}",
                  *error.ray_code, input::air_layer_min_depth_km, input::air_layer_min_vp_km_s,
                  negative_code_clause(error.negative_code));
}

std::string display(const NoLayerBelowReceiver& error) {
    std::string message = format(
        "no layer below the receiver layer of this {}-layer velocity model (air layer "
        "included) has positive thickness, so ray type {} cannot be traced; every ray "
        "type but 0 is traced through the layers below the receiver layer and needs one "
        "of positive thickness: add, above the half-space (the model's last layer, whose "
        "thickness is not used), a layer of positive thickness that reaches below the fault",
        error.layer_count, error.ray_code);
    if (buries_receivers(error.first_thickness_km, error.first_vp_km_s)) {
        message += format(", and make the first layer, {} km thick with a P speed of {} km/s, "
                          "thinner than {} km or faster than {} km/s, or it buries the receivers "
                          "at its bottom",
                          error.first_thickness_km, error.first_vp_km_s, buried_receiver_min_km,
                          input::air_layer_min_vp_km_s);
    }
    return message + ", or use ray type 0 alone" + negative_code_clause(error.negative_code);
}

std::string display(const BuriedReceiver& error) {
    return format(
        "the first layer of the velocity model is {} km thick with a P speed of {} km/s "
        "and gets no air layer, so the receivers lie at its bottom, {} km deep; ray type "
        "{} and every other layered ray measure a source's distance to the edges of its "
        "layer without this layer, which leaves a source {} km above an interface (the "
        "closest any source lies) no way down to it, or a negative one, so over this model "
        "only ray type 0 can be used (a first layer thinner than {} km, or with a P "
        "speed above {} km/s, which gets the air layer, serves every ray){}",
        error.thickness_km, error.vp_km_s, error.thickness_km, error.ray_code, gap_km,
        buried_receiver_min_km, input::air_layer_min_vp_km_s,
        negative_code_clause(error.negative_code));
}

std::string display(const NegativeThickness& error) {
    return format(
        "layer {} of the velocity model (counted from 0) is {} km thick; ray type {} and "
        "every other layered ray sum the layers' thicknesses into the depths of their "
        "interfaces and the lengths of their paths, which a negative thickness makes "
        "negative, so over this model only ray type 0 can be used; give every layer a "
        "thickness of 0 or more{}",
        error.layer_index, error.thickness_km, error.ray_code,
        negative_code_clause(error.negative_code));
}

std::string display(const NoSubfaultCarriesMoment& error) {
    std::string message = format(
        "the slip model has a total moment of {} dyne-cm, but no subfault's moment "
        "weight (slip in cm × shear speed² × density × subfault area, at the depth of "
        "its row) exceeds {}, so the moment cannot be shared among the subfaults; ",
        error.total_moment_dyn_cm, error.weight_threshold);
    // An air layer's shear speed and density leave its subfaults almost no weight.
    if (error.first_vp_km_s <= input::air_layer_min_vp_km_s) {
        message += format("subfaults whose centres lie in the air layer at the top of the model "
                          "(P speed at most {} km/s, down to {} km deep) carry almost no moment: "
                          "give at least one subfault below it (deeper than {} km) ",
                          input::air_layer_min_vp_km_s, error.first_depth_km,
                          error.first_depth_km);
    } else {
        message += "give at least one subfault ";
    }
    return message + format("slip enough for a weight above {}", error.weight_threshold);
}

std::string display(const SourceFarAboveTrace& error) {
    return format(
        "ray type {} would trace the subfaults of segment {} whose centres lie {} km deep "
        "(down-dip row {}, counted from 0) from {} km deep, {}: no interface of the "
        "velocity model lies below them, and a layered ray from below the model starts "
        "{} km above the bottom of its deepest layer with thickness, whatever the "
        "source's depth, so this ray's length, attenuation and travel time would not be "
        "those of these subfaults; extend the velocity model below the fault, so that "
        "its last interface lies deeper than the fault, with layers slower than "
        "vs_moho_km_s (the model is cut at the first layer whose shear speed reaches "
        "vs_moho_km_s, which becomes the half-space), or use ray type 0 alone. If the "
        "half-space these subfaults lie in (shear speed {} km/s) is the mantle below the "
        "Moho, such a layer moves the Moho down to its bottom, and with it where the Moho "
        "reflections and multiples turn; a layer added at the mantle's own speed needs "
        "vs_moho_km_s raised above that speed as well, while a raised vs_moho_km_s alone "
        "adds no layer (it keeps only layers listed below the cut){}",
        error.ray_code, error.segment, error.source_depth_km, error.row,
        static_cast<float>(error.traced_depth_km),
        std::visit(ReasonText{error.own_vsh_km_s}, error.reason), gap_km,
        static_cast<float>(error.own_vsh_km_s), negative_code_clause(error.negative_code));
}

std::string display(const StartNearLayerTop& error) {
    return format(
        "ray type {} would trace the subfaults of segment {} whose centres lie {} km deep "
        "(down-dip row {}, counted from 0) from less than {} km below the top of layer {} of "
        "the velocity model (counted from 0), which is {} km thick with its bottom {} km "
        "deep: every layered ray's source is moved {} km off the interfaces of its layer, "
        "which a layer thinner than {} km cannot give, and a ray that starts nearer the top "
        "of its layer keeps the ray parameter of a grazing ray at every range, so that its "
        "records stop falling with distance; thicken that layer to {} km or more, or merge "
        "it into the layer above or below it, or use ray type 0 alone{}",
        error.ray_code, error.segment, error.source_depth_km, error.row, gap_km, error.layer,
        error.layer_thickness_km, error.layer_depth_km, gap_km, twice_gap_km, twice_gap_km,
        negative_code_clause(error.negative_code));
}

std::string display(const RecordTooLong& error) {
    const config::RecordParameters record{error.duration_s, error.dt_s};
    // An overflowing quotient is infinite: the count is said, not written.
    const std::string samples =
        record.quotient_overflows()
            ? std::string("more samples per component than a 32-bit float counts "
                          "(duration_s / dt overflows)")
            : format("{} samples per component", record.sample_quotient());
    return format(
        "a record of duration_s {} s at dt {} s has {}, more than the {} a record can hold (3 "
        "rows of 4-byte values within a signed 64-bit byte count), so no batch of it can be "
        "represented; shorten the duration or lengthen dt",
        error.duration_s, error.dt_s, samples, config::max_record_samples);
}

std::string display(const UnplaceableStation& error) {
    if (error.coordinate == StationCoordinate::Latitude) {
        std::string message = format(
            "latitude_deg[{}] is {}: a station's latitude must lie between -90 and 90 degrees",
            error.station, error.value_deg);
        if (std::isfinite(error.value_deg)) message += " (latitude and longitude may be swapped)";
        return message;
    }
    return format("longitude_deg[{}] is {}: a station's longitude must be finite (degrees east)",
                  error.station, error.value_deg);
}

// ---- checks -----------------------------------------------------------------

std::optional<InconsistentSegments> dicing_mismatch(const input::StochModel& slip) {
    if (slip.segments.empty()) return std::nullopt;
    const input::Segment& reference = slip.segments[0];
    for (std::size_t k = 1; k < slip.segments.size(); ++k) {
        const input::Segment& segment = slip.segments[k];
        if (!(segment.subfault_length_km == reference.subfault_length_km)) {
            return InconsistentSegments{k, "subfault_length_km", segment.subfault_length_km,
                                        reference.subfault_length_km};
        }
        if (!(segment.subfault_width_km == reference.subfault_width_km)) {
            return InconsistentSegments{k, "subfault_width_km", segment.subfault_width_km,
                                        reference.subfault_width_km};
        }
    }
    return std::nullopt;
}

std::optional<UnplaceableSegment> unplaceable_segment(const input::StochModel& slip) {
    for (std::size_t k = 0; k < slip.segments.size(); ++k) {
        const input::Segment& segment = slip.segments[k];
        // A NaN latitude fails both comparisons.
        const bool on_globe = segment.fault_lat_deg > -90.0f && segment.fault_lat_deg < 90.0f &&
                              std::isfinite(segment.fault_lon_deg);
        if (!on_globe) return UnplaceableSegment{k, segment.fault_lat_deg, segment.fault_lon_deg};
    }
    return std::nullopt;
}

namespace {

// A station's latitude names a place from pole to pole; a NaN fails both
// comparisons.
bool station_latitude_on_globe(float latitude_deg) {
    return latitude_deg >= -90.0f && latitude_deg <= 90.0f;
}

}  // namespace

bool station_names_a_place(float latitude_deg, float longitude_deg) {
    return station_latitude_on_globe(latitude_deg) && std::isfinite(longitude_deg);
}

std::optional<UnplaceableStation> unplaceable_station(std::span<const float> latitude_deg,
                                                      std::span<const float> longitude_deg) {
    for (std::size_t k = 0; k < latitude_deg.size(); ++k) {
        if (station_latitude_on_globe(latitude_deg[k])) continue;
        return UnplaceableStation{k, StationCoordinate::Latitude, latitude_deg[k]};
    }
    for (std::size_t k = 0; k < longitude_deg.size(); ++k) {
        if (std::isfinite(longitude_deg[k])) continue;
        return UnplaceableStation{k, StationCoordinate::Longitude, longitude_deg[k]};
    }
    return std::nullopt;
}

// - Every pair placed on the record goes through the site amplification,
//   whose walk starts at layer 1, below the receiver level: over a single
//   layer no ray can be placed (a prepared model of one layer gets the air
//   layer only when it is deeper than 0.001 km with a P speed above
//   0.01 km/s). A record of no samples places no pair.
// - A layered ray starts in a layer below the receiver layer that has
//   positive thickness; the tracer faults when there is none, whatever the
//   source depth. Code 0 needs no such layer. The test `thickness_km > 0` is
//   the tracer's own (its 64-bit thickness is this one widened exactly; a
//   NaN thickness is not positive).
std::optional<CrustShortfall> crust_shortfall(std::span<const state::InputLayer> layers,
                                              std::span<const config::RayType> rayset,
                                              std::size_t ndata) {
    if (rayset.empty()) return std::nullopt;
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    const std::optional<std::int32_t> negative = first_negative_code(rayset);
    const state::InputLayer& first = layers.front();
    if (layers.size() < 2 && ndata > 0) {
        return SingleLayerModel{first.depth_km, first.vp_km_s, layered, negative};
    }
    if (!layered) return std::nullopt;
    const bool has_thickness = std::any_of(layers.begin() + 1, layers.end(),
                                           [](const state::InputLayer& layer) {
                                               return layer.thickness_km > 0.0f;
                                           });
    if (!has_thickness) {
        return NoLayerBelowReceiver{layers.size(), *layered, first.thickness_km, first.vp_km_s,
                                    negative};
    }
    // The spreading of a layered ray measures the source's distance to the
    // edge of its layer in a frame that leaves out layer 0, which is right
    // within layer 0's thickness: 0.1 mm for the air layer, at most 1 m for a
    // first layer that gets none because it is that thin. A first layer left
    // without the air layer for its P speed (at most 0.01 km/s, compared as
    // the air-layer test compares it: a caller's own air layer) shortens the
    // first leg of every downgoing ray by its thickness. No source lies
    // closer than the source gap to the bottom of its layer, so a layer
    // thinner than the gap leaves every leg a length (metres short at most,
    // the records within a few per cent of the same crust without it), while
    // one at least as thick leaves a source the gap above an interface no
    // first leg or a negative one, and the records grow with its thickness
    // (3.5 times too strong under 3 km).
    if (buries_receivers(first.thickness_km, first.vp_km_s)) {
        return BuriedReceiver{first.thickness_km, first.vp_km_s, *layered, negative};
    }
    return std::nullopt;
}

// The tracer sums thicknesses into interface depths and path lengths: a
// negative one leaves rays negative lengths and a source above the top of its
// own layer, and can take every positive count off a ray, whose ray parameter
// is then unbounded.
std::optional<NegativeThickness> negative_thickness(std::span<const state::InputLayer> prepared,
                                                    std::span<const config::RayType> rayset) {
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    if (!layered) return std::nullopt;
    for (std::size_t k = 0; k < prepared.size(); ++k) {
        if (prepared[k].thickness_km < 0.0f) {
            return NegativeThickness{k, prepared[k].thickness_km, *layered,
                                     first_negative_code(rayset)};
        }
    }
    return std::nullopt;
}

std::optional<NoSubfaultCarriesMoment> unshared_moment(float total_moment_dyn_cm,
                                                       std::size_t subfault_count,
                                                       float weight_threshold,
                                                       std::span<const state::InputLayer> layers) {
    if (subfault_count == 0 && total_moment_dyn_cm > 0.0f) {
        return NoSubfaultCarriesMoment{total_moment_dyn_cm, weight_threshold,
                                       layers.front().depth_km, layers.front().vp_km_s};
    }
    return std::nullopt;
}

std::optional<RecordTooLong> record_too_long(const config::RecordParameters& record) {
    // An infinite record (dt 0, an infinite duration) is not a long one; an
    // overflowing quotient counts as the largest count (or 0, when negative).
    if (std::isinf(record.sample_quotient()) && !record.quotient_overflows()) return std::nullopt;
    if (record.sample_count() <= config::max_record_samples) return std::nullopt;
    return RecordTooLong{record.duration_s, record.dt_s};
}

std::optional<FarAboveReason> start_far_above(std::span<const state::Layer> layers, float depth_km,
                                              std::size_t own_layer,
                                              const ray::SourcePlacement& placement) {
    if (!placement.below_model || std::isnan(depth_km)) return std::nullopt;
    const double receiver_depth_km = layers[0].thickness_km;
    if (placement.depth_km <= receiver_depth_km) return StartAtReceiverLevel{receiver_depth_km};
    const state::Layer& start = layers[placement.layer];
    const double top_km = ray::layer_top_km(layers, placement.layer);
    if (placement.depth_km < top_km) return StartAboveItsLayer{top_km, start.thickness_km};
    if (static_cast<double>(depth_km) > max_traced_depth_ratio * placement.depth_km) {
        return StartTooShallow{};
    }
    if (start.vsh_km_s < min_start_speed_fraction * layers[own_layer].vsh_km_s) {
        return StartInSlowerLayer{start.vsh_km_s};
    }
    // The start lies the start layer's thickness less the gap below its top.
    if (thinner_than_twice_the_gap(start)) {
        return StartNearItsLayerTop{top_km, start.thickness_km};
    }
    return std::nullopt;
}

std::optional<LayeredStartRefusal> refused_layered_start(std::span<const TracedRow> rows,
                                                         std::span<const state::Layer> layers,
                                                         std::span<const config::RayType> rayset,
                                                         std::size_t inserted_layers) {
    const std::optional<std::int32_t> layered = first_layered_code(rayset);
    if (!layered) return std::nullopt;
    const std::optional<std::int32_t> negative = first_negative_code(rayset);
    std::vector<ray::SourcePlacement> placements;
    placements.reserve(rows.size());
    for (const TracedRow& row : rows) {
        placements.push_back(ray::place_source(layers, static_cast<double>(row.depth_km)));
    }
    // Far above first, over every row, then thin layers inside the model: a
    // slip model with both kinds of row gets the far-above refusal.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const TracedRow& row = rows[k];
        const std::optional<FarAboveReason> why =
            start_far_above(layers, row.depth_km, row.layer, placements[k]);
        if (!why) continue;
        return SourceFarAboveTrace{row.segment,  row.row, row.depth_km, placements[k].depth_km,
                                   layers[row.layer].vsh_km_s, *why, *layered, negative};
    }
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const ray::SourcePlacement& placement = placements[k];
        const state::Layer& start = layers[placement.layer];
        if (placement.below_model || !thinner_than_twice_the_gap(start)) continue;
        return StartNearLayerTop{rows[k].segment,
                                 rows[k].row,
                                 rows[k].depth_km,
                                 placement.layer - inserted_layers,
                                 static_cast<float>(start.depth_km),
                                 static_cast<float>(start.thickness_km),
                                 *layered,
                                 negative};
    }
    return std::nullopt;
}

}  // namespace kelvane::runnable
