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
