"""A host's fill of a plan's placeholders: the places a plan, step or unit
lists under "placeholders" get their values, and nothing else does. A
caller's value equal to a placeholder's text is data and stays."""
import copy


def filled(holder, value_of):
    """A copy of `holder` (a plan, a nested-mutation or trigger step, a
    federated unit) without its list, each place it names set to
    value_of(text); ValueError where a place that holds an identity would
    get null or a blank text."""
    out = copy.deepcopy(holder)
    for spot in out.pop("placeholders", []):
        *parents, last = spot["path"]
        node = out
        for key in parents:
            node = node[key]
        value = value_of(spot["text"])
        if spot.get("identity") and (value is None or (isinstance(value, str) and not value.strip())):
            raise ValueError(f"{spot['text']} gives no identity: {value!r}")
        node[last] = value
    return out


def step_ids(ids):
    """The value of each "{{step.<N>._id}}" of a nested mutation, from the
    `_id` of the steps run so far."""
    return lambda text: ids[int(text[len("{{step."):-len("._id}}")])]
