"""DBConfig rules, the ZorvaneConfig singleton and the datasource registry."""
import contextlib
import warnings

import pytest
import sqlalchemy as sa

from zorvane.db.kelvor import ZorvaneSqlSession
from zorvane.exception import ConfigError
from zorvane.zorvane import BaseMapper, DataSource, DBConfig, ZorvaneConfig

MYSQL = {"db_type": "mysql", "host": "127.0.0.1", "port": 3306, "user": "root", "password": "", "database": "test"}


def sqlite(path=":memory:"):
    return {"db_type": "sqlite", "sqlite_path": str(path)}


@pytest.mark.parametrize(
    "kwargs, primary",
    [
        ({"primary": "a", "a": MYSQL, "b": sqlite()}, "a"),
        ({"a": MYSQL}, "a"),
        ({"primary": "x", "a": MYSQL}, "a"),
        ({"primary": "", "b": sqlite()}, "b"),
        ({"primary": "b", "a": MYSQL, "b": sqlite(), "junk": 3, "nokind": {"host": "h"}, "odd": {"db_type": "pg"}}, "b"),
    ],
)
def test_primary_choice(kwargs, primary):
    left_out = pytest.warns(UserWarning, match="'odd' left out") if "odd" in kwargs else contextlib.nullcontext()
    with left_out:
        cfg = DBConfig(**kwargs)
    assert cfg.primary == primary
    assert all(isinstance(v, DataSource) for v in cfg.ds.values())
    assert set(cfg.ds) <= {"a", "b"}


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "please set datasource !"),
        ({"primary": "a"}, "please set datasource !"),
        ({"a": {k: v for k, v in MYSQL.items() if k != "port"}}, "port not exist !"),
        ({"a": {k: v for k, v in MYSQL.items() if k not in ("host", "port")}}, "host not exist !"),
        ({"a": {k: v for k, v in MYSQL.items() if k != "database"}}, "database not exist !"),
        ({"a": MYSQL, "b": sqlite()}, "datasource None not exist !"),
        ({"primary": "zz", "a": MYSQL, "b": sqlite()}, "datasource zz not exist !"),
        ({"a": {"db_type": "oracle"}, "b": 5}, "datasource None not exist !"),
    ],
)
def test_dbconfig_failures(kwargs, message):
    with pytest.raises(Exception) as info, warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a left-out declaration is warned about first
        DBConfig(**kwargs)
    assert isinstance(info.value, ConfigError) and str(info.value) == message


def test_dbconfig_fields_and_checks():
    cfg = DBConfig(mapper_xml_path="m", raw_sql=True, a=MYSQL)
    assert cfg.ds["a"] == DataSource("mysql", "127.0.0.1", 3306, "root", "", "test")
    assert (cfg.mapper_xml_path, cfg.raw_sql) == ("m", True)
    assert DBConfig(s=sqlite("f.db")).ds["s"] == DataSource(db_type="sqlite", sqlite_path="f.db")
    with pytest.raises(KeyError):
        DBConfig(s={"db_type": "sqlite"})
    with pytest.raises(TypeError, match="Argument 'primary' has incorrect type"):
        DBConfig(primary=1, a=MYSQL)
    with pytest.raises(TypeError, match="Argument 'mapper_xml_path' has incorrect type"):
        DBConfig(mapper_xml_path=b"x", a=MYSQL)


def test_first_construction_builds_registry_and_publishes(fresh_config, tmp_path, capsys):
    cfg = DBConfig(primary="main", main=sqlite(tmp_path / "m.db"), other=sqlite())
    z = ZorvaneConfig(cfg)
    printed = capsys.readouterr().out
    assert printed == f"{cfg.ds}\n"
    assert ZorvaneConfig._initialized and ZorvaneConfig._instance is z
    assert set(ZorvaneConfig.datasource) == {"main", "other"}
    entry = ZorvaneConfig.datasource["main"]
    assert set(entry) == {"db", "kelvor", "mapper_dict"}
    assert isinstance(entry["db"], sa.Engine) and isinstance(entry["kelvor"], ZorvaneSqlSession)
    assert entry["mapper_dict"] is ZorvaneConfig.zorvane_mapper_dict is entry["kelvor"].mapper_dict
    assert BaseMapper.datasource is ZorvaneConfig.datasource
    assert (BaseMapper.default_key, BaseMapper.raw_sql) == ("main", False)
    assert str(entry["db"].url) == f"sqlite:///{tmp_path / 'm.db'}"
    pool = entry["db"].pool
    assert (pool.size(), pool._max_overflow, pool._recycle) == (10, 30, 1800)
    assert pool._pre_ping or pool.dispatch.checkout  # connections are checked alive before use

    again = ZorvaneConfig(DBConfig(x=sqlite()))
    assert again is z and set(ZorvaneConfig.datasource) == {"main", "other"}
    assert capsys.readouterr().out == ""


def test_unknown_db_type_in_ds_fails_and_leaves_uninitialised(fresh_config):
    cfg = DBConfig(a=sqlite())
    cfg.ds["b"] = DataSource("oracle")
    with pytest.raises(Exception) as info:
        ZorvaneConfig(cfg)
    assert str(info.value) == f"{cfg} is not MysqlConfig or SqliteConfig !"
    assert not ZorvaneConfig._initialized and "a" in ZorvaneConfig.datasource


def test_wrong_config_type(fresh_config):
    with pytest.raises(TypeError, match="db_config"):
        ZorvaneConfig({"a": sqlite()})


def test_in_memory_datasource_is_one_database(fresh_config):
    ZorvaneConfig(DBConfig(mem=sqlite(":memory:")))
    engine = ZorvaneConfig.datasource["mem"]["db"]
    with engine.begin() as c:
        c.exec_driver_sql("CREATE TABLE t (x INTEGER)")
        c.exec_driver_sql("INSERT INTO t VALUES (1)")
    session = ZorvaneConfig.datasource["mem"]["kelvor"].get_ori_session()
    try:
        assert session.execute(sa.text("SELECT x FROM t")).scalar() == 1
    finally:
        session.close()


def test_add_and_remove_datasource(fresh_config, tmp_path, capsys):
    ZorvaneConfig.add_datasource_config("s", DataSource("sqlite", sqlite_path=str(tmp_path / "s.db")))
    assert "s" in ZorvaneConfig.datasource
    ZorvaneConfig.add_datasource_config("s", DataSource("sqlite", sqlite_path="other.db"))
    assert capsys.readouterr().out == "datasource: s exist, continue !\n"
    assert str(ZorvaneConfig.datasource["s"]["db"].url).endswith("s.db")
    with pytest.raises(Exception) as info:
        ZorvaneConfig.add_datasource_config("bad", DataSource("oracle"))
    assert str(info.value) == f"{DataSource('oracle')} db_type is not MysqlConfig or SqliteConfig !"
    ZorvaneConfig.remove_datasource("s")
    ZorvaneConfig.remove_datasource("never-there")
    assert ZorvaneConfig.datasource == {}
    with pytest.raises(TypeError, match="datasource_name"):
        ZorvaneConfig.remove_datasource(None)
    with pytest.raises(TypeError, match="datasource_config"):
        ZorvaneConfig.add_datasource_config("x", {"db_type": "sqlite"})


def test_raw_sql_switches_on_echo(fresh_config, capsys):
    ZorvaneConfig(DBConfig(raw_sql=True, a=sqlite()))
    capsys.readouterr()
    assert ZorvaneConfig.raw_sql is True and BaseMapper.raw_sql is True
    assert ZorvaneConfig.datasource["a"]["db"].echo is True
    ZorvaneConfig.add_datasource_config("b", DataSource("sqlite", sqlite_path=":memory:"))
    assert ZorvaneConfig.datasource["b"]["db"].echo is True


@pytest.mark.parametrize("kind", ["mysql", "postgresql"])
@pytest.mark.parametrize("missing, message", [(("port",), "port not exist !"), (("host", "port"), "host not exist !")])
def test_server_kinds_need_every_connection_key(kind, missing, message):
    decl = {k: v for k, v in MYSQL.items() if k not in missing}
    with pytest.raises(Exception, match=f"(?m)^{message}$"):
        DBConfig(a={**decl, "db_type": kind})


def test_tuning_fields_reach_the_engine(fresh_config, tmp_path):
    tuning = {"pool_size": 2, "max_overflow": 3, "pool_recycle": 60, "pool_timeout": 5}
    ZorvaneConfig(DBConfig(primary="p", p={**MYSQL, "db_type": "postgresql", **tuning}, s={**sqlite(tmp_path / "f.db"), **tuning}))
    for name in "ps":
        pool = ZorvaneConfig.datasource[name]["db"].pool
        assert (pool.size(), pool._max_overflow, pool._recycle, pool._timeout) == (2, 3, 60, 5)
    assert DataSource("postgresql", "h", 5432, "u", "pw", "d", None, 2, 3, 60, 5).pool_timeout == 5


def test_passwords_are_masked_in_every_text(fresh_config, capsys):
    secret = {**MYSQL, "password": "s3cret", "connect_args": {"sslpassword": "k3y", "application_name": "app"}}
    cfg = DBConfig(primary="a", a=secret, b={**secret, "db_type": "postgresql", "port": 5432}, c=MYSQL)
    cfg.ds["z"] = DataSource("oracle", password="s3cret")
    with pytest.raises(Exception) as info:
        ZorvaneConfig(cfg)
    with pytest.raises(Exception) as added:
        ZorvaneConfig.add_datasource_config("z", cfg.ds["z"])
    texts = [str(cfg), repr(cfg.ds["b"]), capsys.readouterr().out, str(info.value), str(added.value)]
    assert all("s3cret" not in t and "k3y" not in t for t in texts)
    assert "password='***'" in texts[1] and "'sslpassword': '***'" in texts[1] and "'application_name': 'app'" in texts[1]
    assert "password=''" in str(cfg.ds["c"])  # an empty password is shown as it is
    assert cfg.ds["a"].password == "s3cret"  # only the text form is masked


def test_replicas_take_the_primarys_keys_own_pools_and_masked_texts(fresh_config, capsys):
    replica = {"host": "10.0.0.2", "password": "r3plica", "connect_args": {"sslpassword": "k3y"}, "pool_size": 3}
    decl = {**MYSQL, "password": "s3cret", "pool_size": 4, "replicas": [replica, {"port": 3307}]}
    with pytest.warns(UserWarning, match="'replicas' left out"):
        cfg = DBConfig(primary="a", a=decl, s={**sqlite(), "replicas": [{}]})
    ZorvaneConfig(cfg)
    entry = ZorvaneConfig.datasource["a"]
    urls = [str(e.url) for e in entry["replicas"]]
    assert urls == ["mysql+pymysql://root:***@10.0.0.2:3306/test", "mysql+pymysql://root:***@127.0.0.1:3307/test"]
    assert [e.pool.size() for e in entry["replicas"]] == [3, 4] and entry["replicas"][0].pool is not entry["db"].pool
    assert entry["kelvor"]._routing.name == "a" and ZorvaneConfig.datasource["s"]["kelvor"]._routing is None
    texts = [str(cfg), capsys.readouterr().out]
    assert all("r3plica" not in t and "k3y" not in t and "s3cret" not in t for t in texts)
    assert "'password': '***'" in texts[0] and "'port': 3307" in texts[0]


@pytest.mark.parametrize("replicas, message", [("h2", "replicas must be a list of mappings"), (["h2"], "replicas must be a list of mappings"),
                                               ([{"db_type": "postgresql"}], "a replica has another db_type")])
def test_replica_declaration_errors(fresh_config, replicas, message):
    with pytest.raises(ConfigError, match=message):
        ZorvaneConfig(DBConfig(a={**MYSQL, "replicas": replicas}))
    with pytest.raises(ConfigError, match="read_your_writes_s must be"):
        ZorvaneConfig.add_datasource_config("b", DataSource(**MYSQL, replicas=[{}], read_your_writes_s=-1))
