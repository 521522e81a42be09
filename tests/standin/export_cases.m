function export_cases(octave_dir, out_dir)
% EXPORT_CASES  Runs the Octave flavour of the three modules on a fixed set
% of cases and writes every input and output to out_dir/case_NN.bin, with
% the number of cases in out_dir/cases.txt. The host test replays the
% inputs through the MATLAB flavour and compares the outputs bit for bit.
%
% Record layout (little-endian): uint32 module (0 vornmap, 1 vornstack,
% 2 vornfit), uint32 input count, then each input and finally the output
% as: uint32 class id (MATLAB numbering), uint32 dimension count, the
% sizes as doubles, and the real data in column-major order.

  addpath(octave_dir);
  if ~exist(out_dir, 'dir')
    mkdir(out_dir);
  end
  rand('state', 20240611);
  n = 0;

  % ---- vornmap: volumes and meshes, single and double ----
  n = run_case(out_dir, n, 0, {single(steps([6 5 4])), 0.5, 2});
  n = run_case(out_dir, n, 0, {randn(7, 6, 5), 2/3, 2, 0});
  n = run_case(out_dir, n, 0, {single(steps([9 9 9])), 1, 1, 1});
  n = run_case(out_dir, n, 0, {single(randn(12, 1, 10)), 0.5, 2, -1});
  [v, f] = mesh(200, 260);
  n = run_case(out_dir, n, 0, {single(v), 0.5, 2, 1, f});
  [v, f] = mesh(150, 180);
  n = run_case(out_dir, n, 0, {v', 1, 2, 1, int32(f)});
  [v, f] = mesh(90, 100);
  n = run_case(out_dir, n, 0, {single(v), 1, 2, 0, uint16(f)});

  % ---- vornstack: grids and face lists, single and double ----
  n = run_case(out_dir, n, 1, {single(steps([60 10])), 0.5, 2, 1, [5 4 3]});
  [v, f] = mesh(100, 140);
  n = run_case(out_dir, n, 1, {[v, -v, 2 * v, randn(100, 4)], 0.5, 2, 1, uint16(f), 3});
  n = run_case(out_dir, n, 1, {single(randn(24, 300)), 1, 2, 0, [2 3 4]});
  n = run_case(out_dir, n, 1, {randn(8, 5), 1, 2, 1, [2.7 2 2], 2});
  n = run_case(out_dir, n, 1, {single(randn(9, 3)), 1, 2, 1, zeros(0, 3)});

  % ---- vornfit ----
  X = randn(6, 3);
  X(2, 1) = 0;
  X(4, :) = 0;
  n = run_case(out_dir, n, 2, {single(100 * randn(5000, 6)), single(randn(5000, 3)), X});
  n = run_case(out_dir, n, 2, {single(randn(100, 4)), single(zeros(100, 0)), zeros(4, 0)});
  n = run_case(out_dir, n, 2, {single(randn(8193, 3)), single(randn(8193, 2)), randn(3, 2), 2});
  n = run_case(out_dir, n, 2, {single(zeros(0, 3)), single(zeros(0, 2)), randn(3, 2)});

  fid = fopen(fullfile(out_dir, 'cases.txt'), 'w');
  fprintf(fid, '%d\n', n);
  fclose(fid);
end

function v = steps(dims)
  % Tie-prone values with some zeros.
  v = round(randn(dims) * 2) * 0.75;
end

function [v, f] = mesh(nv, nf)
  % Random local triangles over nv vertices, as a 1-based F x 3 list.
  a = floor(rand(nf, 1) * nv) + 1;
  b = mod(a + floor(rand(nf, 1) * 3), nv) + 1;
  c = mod(a + floor(rand(nf, 1) * 5) + 1, nv) + 1;
  f = [a, b, c];
  v = round(randn(nv, 1) * 2) * 0.5;
end

function n = run_case(out_dir, n, module, args)
  switch module
    case 0
      out = vornmap(args{:});
    case 1
      out = vornstack(args{:});
    otherwise
      out = vornfit(args{:});
  end
  fid = fopen(fullfile(out_dir, sprintf('case_%02d.bin', n)), 'w', 'ieee-le');
  fwrite(fid, [module, numel(args)], 'uint32');
  for i = 1:numel(args)
    write_array(fid, args{i});
  end
  write_array(fid, out);
  fclose(fid);
  n = n + 1;
end

function write_array(fid, x)
  names = {'double', 'single', 'int16', 'uint16', 'int32', 'uint32'};
  ids = [6, 7, 10, 11, 12, 13];
  k = find(strcmp(class(x), names));
  if isempty(k)
    error('export_cases: unexpected class %s', class(x));
  end
  fwrite(fid, [ids(k), ndims(x)], 'uint32');
  fwrite(fid, size(x), 'double');
  fwrite(fid, x(:), names{k});
end
