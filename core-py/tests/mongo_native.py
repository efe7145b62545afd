"""Extended JSON values in the Python types that mongomock stores, for the
cross-checks of local_eval against mongomock."""
import datetime

import mongomock


def to_native(value):
    """Extended JSON wrappers as the Python types mongomock stores."""
    if isinstance(value, dict):
        if len(value) == 1:
            (key, inner), = value.items()
            if key == "$date":
                if isinstance(inner, int):
                    return datetime.datetime(1970, 1, 1) + datetime.timedelta(milliseconds=inner)
                parsed = datetime.datetime.fromisoformat(inner.replace("Z", "+00:00"))
                return parsed.astimezone(datetime.timezone.utc).replace(tzinfo=None)
            if key == "$oid":
                return mongomock.ObjectId(inner)
            if key == "$numberLong":
                return int(inner)
        return {k: to_native(v) for k, v in value.items()}
    if isinstance(value, list):
        return [to_native(v) for v in value]
    return value


def seedable(flt):
    """A conjunction of plain equalities as one object: MongoDB seeds an
    upserted document with the equalities inside a top-level "$and",
    mongomock only with those of the filter's own keys."""
    parts = flt.get("$and") if list(flt) == ["$and"] else None
    if not parts or not all(isinstance(p, dict) for p in parts):
        return flt
    merged = {}
    for part in parts:
        for key, value in part.items():
            if key.startswith("$") or key in merged or (isinstance(value, dict) and any(k.startswith("$") for k in value)):
                return flt
            merged[key] = value
    return merged
