# Types of the orvane_py extension module, for type checkers only.
#
# Every function and method carries the parameter names and defaults of its
# text signature (core-py/tests/test_stubs.py holds the two together). The
# TypedDicts and aliases below exist only here: import them under
# `typing.TYPE_CHECKING`, never at run time.
import builtins
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Literal, TypeAlias, TypedDict, final

from typing_extensions import NotRequired

__version__: str

# ---------------------------------------------------------------- arguments

# A value the module converts to JSON: None, bool, int, float, str, a list or
# tuple of such values, or a dict of them (keys other than str are converted
# with str()). Anything else (a set, bytes, other objects) raises TypeError,
# checked only at run time inside containers.
JsonArg: TypeAlias = None | bool | int | float | str | list[Any] | tuple[Any, ...] | Mapping[Any, Any]
# A sequence of texts: a list or a tuple of str (a str itself is refused).
Names: TypeAlias = list[str] | tuple[str, ...]
# A user context: a dict with `userId` (str), `roles` (a list or tuple of
# str), `role` (str) and `internal` (bool), each optional; None means no
# context. Anything else, or one of those keys holding another type (None
# aside), raises TypeError naming it.
Ctx: TypeAlias = Mapping[str, object] | None
# Arguments that must be a dict (`params`, the `data` of inserts, updates and
# upserts, `options`) or a list (`docs`); None means none given. Anything else
# raises TypeError naming the argument.
JsonDict: TypeAlias = Mapping[str, Any] | None
JsonList: TypeAlias = list[Any] | tuple[Any, ...] | None
# Documents (each a dict; None or any other element is a TypeError naming it)
# and new identifiers (a str itself is a TypeError).
DocList: TypeAlias = list[dict[str, Any]] | tuple[dict[str, Any], ...] | None
IdList: TypeAlias = list[str] | tuple[str, ...] | None
# Rows as a dict-row cursor's fetchall() gives them; a cursor is a TypeError.
RowList: TypeAlias = list[dict[str, Any]] | tuple[dict[str, Any], ...] | None

# ---------------------------------------------------------------- results

# A command document ({"kind", "collection", ...}): its keys depend on its kind.
Command: TypeAlias = dict[str, Any]
Document: TypeAlias = dict[str, Any]

class SystemContext(TypedDict):
    internal: bool

class Location(TypedDict):
    source: str
    database: str | None
    schema: str | None
    role: Literal["primary", "replica", "cache", "archive"] | None
    priority: int | None

class LoadItem(TypedDict):
    defn: Any
    location: Location

class Postprocess(TypedDict):
    ast: dict[str, Any]
    inject: dict[str, Any] | None

# A value a plan leaves for the host: `path` (keys and array indices from
# the object that lists it) leads to the text `text`, one of
# "{{phase1.ids}}", "{{step.<N>._id}}", "__REL_PRED_IDS__", and in trigger
# steps "{{root.<field>}}", "{{before.<field>}}", "{{now}}" and
# "{{newId.<model>}}". Fill exactly these places: a caller's value may hold
# the same text, and is data.
class Placeholder(TypedDict):
    path: list[str | int]
    text: str

class QueryPlan(TypedDict):
    collection: str
    mode: Literal["find", "two_phase", "aggregate"]
    commands: list[Command]
    postprocess: Postprocess | None
    sort: dict[str, Any] | None
    # two_phase only: where phase two takes phase one's identifiers.
    placeholders: NotRequired[list[Placeholder]]

# A page is counted from 0 and a page size is a whole number from 1 to 5000.
class CountQueryPlan(QueryPlan):
    countCommand: Command
    page: int
    pageSize: int
    hasMore: bool

class Page(TypedDict):
    page: int
    pageSize: int

class Token(TypedDict):
    t: str
    v: str

class PipelineBuild(TypedDict):
    tokens: list[Token]
    ast: dict[str, Any]
    pipeline: list[dict[str, Any]]
    projection: dict[str, Any] | None

class Items(TypedDict):
    items: list[Any]

class PreparedItems(TypedDict):
    items: list[Any]
    fnRefs: list[str]

class ProcessedNode(TypedDict):
    doc: Any

class InjectedDepends(TypedDict):
    ast: dict[str, Any]
    injectInfo: dict[str, Any]
    relDeps: list[dict[str, Any]]

class LocalReply(TypedDict):
    result: Any
    changed: list[str]
    collections: dict[str, Any]

class DegradedNotice(TypedDict):
    code: str
    layer: str
    message: str
    hint: str

class LinkTarget(TypedDict):
    source: str
    database: str | None
    schema: str | None

class WriteLinks(TypedDict):
    atomic: bool
    source: str
    targets: list[LinkTarget]
    degraded: list[DegradedNotice]

class TriggerCallback(TypedDict):
    fnRef: str
    args: Any

class TriggerStep(TypedDict):
    name: str
    onFields: list[str]
    when: dict[str, Any] | None
    callback: NotRequired[TriggerCallback]
    command: NotRequired[Command]
    placeholders: NotRequired[list[Placeholder]]

class ScheduleTrigger(TypedDict):
    schema: str
    name: str
    cron: str | None
    step: TriggerStep

class InsertPlan(TypedDict):
    command: Command
    returns: Document
    triggers: NotRequired[list[TriggerStep]]
    writeLinks: NotRequired[WriteLinks]
    degraded: NotRequired[list[DegradedNotice]]

class InsertManyPlan(TypedDict):
    command: Command | None
    returns: list[Document]
    writeLinks: NotRequired[WriteLinks]
    degraded: NotRequired[list[DegradedNotice]]

# A plan that needs the stored document holds "needsProbe" alone; run that
# command and plan again with probe_found (and probe_doc).
class UpdatePlan(TypedDict, total=False):
    needsProbe: Command
    command: Command
    triggers: list[TriggerStep]
    writeLinks: WriteLinks
    degraded: list[DegradedNotice]

class UpdateManyPlan(TypedDict):
    command: Command
    # With a preCommand: where the `_id` values it found go.
    placeholders: NotRequired[list[Placeholder]]
    writeLinks: NotRequired[WriteLinks]
    degraded: NotRequired[list[DegradedNotice]]

class UpsertPlan(TypedDict):
    command: Command
    writeLinks: NotRequired[WriteLinks]
    degraded: NotRequired[list[DegradedNotice]]

# "needsProbe" alone, or the removal: "deleteCommand", with "findCommand"
# reading the documents first when the model's archive twin
# ("archiveCollection") keeps them or the condition needs a preCommand.
class RemovePlan(TypedDict, total=False):
    needsProbe: Command
    findCommand: Command | None
    deleteCommand: Command
    archiveCollection: str | None
    placeholders: list[Placeholder]
    triggers: list[TriggerStep]
    writeLinks: WriteLinks
    degraded: list[DegradedNotice]

class ArchivePlan(TypedDict):
    # None for no documents.
    command: Command | None

class MutationStep(TypedDict):
    model: str
    command: Command
    placeholders: NotRequired[list[Placeholder]]

class MutationPlan(TypedDict):
    steps: list[MutationStep]
    degraded: list[DegradedNotice]
    writeLinks: NotRequired[WriteLinks]

class RowColumn(TypedDict):
    alias: str
    path: list[str]
    ones: list[bool]
    subShape: RowShape | None
    isArray: bool
    one: bool
    always: bool
    bool: builtins.bool
    json: builtins.bool
    # Tells related elements apart; never written into them.
    foldOnly: builtins.bool
    # Paths a JSON column's value is cut to (inclusion) or cut from
    # (exclusion) when it is restored.
    keep: list[str]
    drop: list[str]

class RowShape(TypedDict):
    columns: list[RowColumn]
    # The alias of the presence column; "" when the rows carry none.
    present: str

class SqlStatement(TypedDict):
    text: str
    params: list[Any]
    returning: list[str]
    rowShape: RowShape | None
    isWrite: bool

class Unsupported(TypedDict):
    code: str
    field: str
    reason: str

class Translation(TypedDict):
    backend: Literal["mysql", "postgres", "sqlite"]
    stmts: list[SqlStatement]
    warnings: list[str]
    unsupported: list[Unsupported]

class RawStatement(TypedDict):
    sql: str
    params: list[Any]
    isWrite: bool

class FederatedUnit(TypedDict):
    key: str
    source: str
    database: str | None
    schema: str | None
    model: str
    mode: Literal["find", "two_phase", "aggregate"]
    commands: list[Command]
    sort: dict[str, Any] | None
    placeholders: NotRequired[list[Placeholder]]

class JoinEdge(TypedDict):
    parent: str
    rel: str
    local: str
    foreign: str
    cardinality: Literal["one", "many"]
    path: list[str]
    key: str
    # The local field is an array: each element joins.
    localArray: bool
    # Join keys the unit fetched only for the merge, removed once joined.
    dropLocal: str | None
    dropForeign: str | None

class Join(TypedDict):
    type: Literal["hash"]
    edges: list[JoinEdge]

class Link(TypedDict):
    source: str
    database: str | None
    schema: str | None
    role: Literal["primary", "replica", "cache", "archive"] | None
    priority: int | None

class FederatedPlan(TypedDict):
    v: int
    kind: Literal["federated"]
    root: str
    sources: list[FederatedUnit]
    join: Join
    postprocess: Postprocess | None
    degraded: list[DegradedNotice]
    links: dict[str, list[Link]]
    maxRowsPerSource: int

# A host function of a synchronous computed field: called with the whole
# document, it returns the field's value.
HostFn: TypeAlias = Callable[[Document], JsonArg]

# ---------------------------------------------------------------- functions

def system_context() -> SystemContext: ...
def canonical(s: str) -> list[str]: ...
def to_snake(tokens: Names) -> str: ...
def to_camel(tokens: Names) -> str: ...
def to_pascal(tokens: Names) -> str: ...
def translate_name(logical: str, target: str) -> str: ...
def detect_conflicts(names: Names) -> None: ...
def resource_content_path(sha1: str) -> str: ...
def resource_is_external_url(reference: str) -> bool: ...
def resource_compose_url(reference: str, cfg: JsonArg) -> str: ...

# ---------------------------------------------------------------- Registry

@final
class Registry:
    def __init__(self) -> None: ...

    # configuration
    def register(self, defn: JsonArg) -> None: ...
    def register_with_ctx(self, defn: JsonArg, ctx: Ctx) -> None: ...
    def can_register(self, ctx: Ctx) -> bool: ...
    def has(self, name: str) -> bool: ...
    def list(self) -> builtins.list[str]: ...
    def clear_schemas(self) -> None: ...
    def with_policy(self, policy: JsonArg) -> Registry: ...
    def set_require_context(self, require: bool) -> None: ...
    def require_context(self) -> bool: ...
    def set_profile(self, profile: str) -> None: ...
    def profile(self) -> Literal["standard", "text2query"]: ...
    def set_rbac(self, policy: JsonArg) -> None: ...
    def rbac_enabled(self) -> bool: ...
    def set_exempt_roles(self, roles: Names) -> None: ...
    def set_deny_write_roles(self, roles: Names) -> None: ...
    def set_unconfigured_policy(self, policy: str) -> None: ...
    def set_meta_policy(self, closed: bool, roles: Names) -> None: ...

    # host functions
    def set_fn(self, fn_ref: str, callback: HostFn) -> None: ...
    def clear_fns(self) -> None: ...

    # load, registration and data sources
    def plan_load(self, config: JsonArg, files: Sequence[Mapping[str, Any]]) -> builtins.list[LoadItem]: ...
    def register_batch(self, items: Sequence[Mapping[str, Any]], ctx: Ctx) -> None: ...
    def apply_link_decls(self, config: JsonArg) -> None: ...
    def schema_datasource(self, schema_name: str) -> str | None: ...
    def resolve_datasource(
        self, schema_name: str, config: JsonArg = None
    ) -> Literal["mongo", "mysql", "postgres", "sqlite", "local"]: ...

    # permissions
    def can_read(self, model: str, ctx: Ctx = None) -> bool: ...
    def can_write(self, model: str, ctx: Ctx = None) -> bool: ...
    def readable_fields(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...
    def writable_fields(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...
    def readable_computes(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...
    def readable_relations(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...
    def should_inject_owner(self, model: str, ctx: Ctx = None) -> bool: ...
    def filter_writable_data(self, model: str, ctx: Ctx = None, data: JsonArg = None) -> Any: ...
    def merge_owner_condition(self, model: str, ctx: Ctx = None, condition: JsonArg = None) -> Any: ...
    def rbac_can(self, model: str, action: str, ctx: Ctx = None) -> bool: ...
    def rbac_row_condition(self, model: str, action: str, ctx: Ctx = None) -> dict[str, Any] | None: ...
    def rbac_readable_fields(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...
    def rbac_writable_fields(self, model: str, ctx: Ctx = None) -> builtins.list[str] | None: ...

    # pipelines and read planning
    def build_pipeline(self, gql: str, params: JsonDict = None, ctx: Ctx = None) -> PipelineBuild: ...
    def plan_query(
        self, gql: str, params: JsonDict = None, ctx: Ctx = None, route_override: JsonArg = None
    ) -> QueryPlan: ...
    def plan_query_one(
        self, gql: str, params: JsonDict = None, ctx: Ctx = None, route_override: JsonArg = None
    ) -> QueryPlan: ...
    def plan_query_with_count(
        self,
        gql: str,
        params: JsonDict = None,
        ctx: Ctx = None,
        total: float | None = None,
        route_override: JsonArg = None,
    ) -> CountQueryPlan: ...
    def plan_count(
        self, model: str, filter: JsonArg = None, ctx: Ctx = None, route_override: JsonArg = None
    ) -> Command: ...
    def plan_exists(self, model: str, condition: JsonArg = None, route_override: JsonArg = None) -> Command: ...
    def resolve_page(self, gql: str, params: JsonDict = None) -> Page: ...
    def sorts_by_relation(self, sort: JsonArg = None) -> bool: ...
    def restore_sort_order(self, items: JsonArg, ids: JsonArg, sort: JsonArg = None) -> Items: ...

    # computed fields and result finishing
    def process_node(self, gql: str, doc: JsonArg, ctx: Ctx = None) -> ProcessedNode: ...
    def async_fn_refs(self, model: str, ctx: Ctx = None) -> builtins.list[str]: ...
    def prepare_query(self, postprocess: JsonArg, items: JsonArg, ctx: Ctx = None) -> PreparedItems: ...
    def strip_query(self, postprocess: JsonArg, items: JsonArg) -> Items: ...
    def inject_depends(self, gql: str) -> InjectedDepends: ...
    def strip_dep_injected(self, inject_info: JsonArg, items: JsonArg) -> Items: ...

    # local evaluation and federation
    def local_eval(self, collections: JsonArg, command: JsonArg) -> LocalReply: ...
    def plan_federated(
        self, gql: str, params: JsonDict = None, ctx: Ctx = None, ds_config: JsonArg = None
    ) -> FederatedPlan: ...
    def merge_federated(self, plan: JsonArg, results: JsonArg) -> builtins.list[Any]: ...

    # write planning
    def plan_insert(
        self,
        model: str,
        data: JsonDict = None,
        now: int = 0,
        new_id: str = "",
        ctx: Ctx = None,
        route_override: JsonArg = None,
    ) -> InsertPlan: ...
    def plan_insert_many(
        self,
        model: str,
        docs: DocList = None,
        now: int = 0,
        new_ids: IdList = None,
        ctx: Ctx = None,
        route_override: JsonArg = None,
    ) -> InsertManyPlan:
        """批量插入命令。不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤。"""
        ...
    def plan_update(
        self,
        model: str,
        condition: JsonArg = None,
        data: JsonDict = None,
        options: JsonDict = None,
        now: int = 0,
        ctx: Ctx = None,
        probe_found: bool | None = None,
        probe_doc: JsonArg = None,
        route_override: JsonArg = None,
    ) -> UpdatePlan: ...
    def plan_update_many(
        self,
        model: str,
        condition: JsonArg = None,
        data: JsonDict = None,
        now: int = 0,
        ctx: Ctx = None,
        route_override: JsonArg = None,
    ) -> UpdateManyPlan:
        """批量更新命令。不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤。"""
        ...
    def plan_upsert(
        self,
        model: str,
        condition: JsonArg = None,
        data: JsonDict = None,
        options: JsonDict = None,
        now: int = 0,
        new_id: str = "",
        ctx: Ctx = None,
        route_override: JsonArg = None,
    ) -> UpsertPlan:
        """显式条件 upsert。不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤。"""
        ...
    def plan_remove(
        self,
        model: str,
        condition: JsonArg = None,
        ctx: Ctx = None,
        probe_found: bool | None = None,
        probe_doc: JsonArg = None,
        route_override: JsonArg = None,
    ) -> RemovePlan: ...
    def plan_archive_docs(
        self, model: str, docs: DocList = None, now: int = 0, route_override: JsonArg = None
    ) -> ArchivePlan: ...
    def plan_mutation(
        self,
        model: str,
        data: JsonArg = None,
        now: int = 0,
        new_ids: IdList = None,
        ctx: Ctx = None,
        route_override: JsonArg = None,
    ) -> MutationPlan:
        """嵌套 mutation 的步骤序列。不带触发器：模型的 insert / update / remove 触发器只随 plan_insert、plan_update、plan_remove 生成步骤。"""
        ...
    def expand_schedule_triggers(self, ctx: Ctx = None) -> builtins.list[ScheduleTrigger]: ...
    def apply_write_defaults(self, model: str, doc: JsonArg, ctx: Ctx = None) -> Any: ...

    # SQL
    def dialect_translate(self, backend: str, cmd: JsonArg) -> Translation: ...
    def restore_rows(self, shape: JsonArg, rows: RowList) -> builtins.list[Document]: ...
    def raw_stmt_compile(
        self, backend: str, text: str, params: JsonArg = None, is_write: bool | None = None
    ) -> RawStatement: ...
    def schema_from_rows(self, rows: JsonArg, backend: str) -> builtins.list[dict[str, Any]]: ...
    def merge_schema(self, base: JsonArg, overlay: JsonArg) -> builtins.list[Any]: ...
