# Sourced by the benchmark scripts: serves a release tree with nginx on 127.0.0.1, started
# here and stopped when the script exits; installs nginx through apt-get when it is missing.
#   serve_tree TREE STATE_DIR    sets $port
serve_tree() {
  local tree=$1 state=$2
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nginx >/dev/null; }
  port=$((20000 + RANDOM % 20000))
  nginx_dir=$state/nginx
  mkdir -p "$nginx_dir/logs"
  cat >"$nginx_dir/nginx.conf" <<CONF
daemon on;
worker_processes 4;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $nginx_dir/body;
  proxy_temp_path $nginx_dir/proxy;
  fastcgi_temp_path $nginx_dir/fastcgi;
  uwsgi_temp_path $nginx_dir/uwsgi;
  scgi_temp_path $nginx_dir/scgi;
  server {
    listen 127.0.0.1:$port;
    root $tree;
    default_type application/octet-stream;
  }
}
CONF
  "$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
  trap '"$nginx_bin" -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -s quit 2>/dev/null || true' EXIT
}
