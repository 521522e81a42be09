function varargout = build_vorn(out_dir)
%BUILD_VORN  Compile vornmap, vornstack, vornfit, vornperm and vornperm_merge
%   from inside MATLAB or Octave.
%
%   build_vorn            compiles into <repo>/build-host/octave (Octave)
%                         or <repo>/build-host/matlab (MATLAB)
%   build_vorn(out_dir)   compiles into out_dir
%   out_dir = build_vorn(...) also returns the folder.
%
%   For people without CMake: it uses the host's own compiler driver,
%   "mkoctfile --mex" in Octave and "mex -largeArrayDims" in MATLAB, with
%   the flags of the CMake build: C++17, -O2, -ffp-contract=off (results
%   must never depend on fused multiply-adds), the include folders engine/,
%   platform/ and study/, VORN_OCTAVE=1 for Octave, and on Linux with MATLAB the
%   export list platform/mex_exports.map (only mexFunction and
%   mexfilerequiredapiversion leave the module, under the version "MEX").
%   Each module's sources are the ones its sources.txt lists, as in the
%   CMake build.
%   The help files (vornmap.m, ..., vornperm_merge.m) and the reader of
%   FSL's design files (vorn_read_vest.m) are copied beside the modules. Afterwards:  addpath(out_dir)
%
%   Needs a C++17 compiler that the host knows about (Octave: the g++ it
%   was built with; MATLAB: see "mex -setup C++").

root = fileparts(fileparts(mfilename('fullpath')));
is_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
if nargin < 1 || isempty(out_dir)
  if is_octave, host = 'octave'; else, host = 'matlab'; end
  out_dir = fullfile(root, 'build-host', host);
end
if ~exist(out_dir, 'dir'), mkdir(out_dir); end

engine = fullfile(root, 'engine');
platform = fullfile(root, 'platform');
names = {'vornmap', 'vornstack', 'vornfit', 'vornperm', 'vornperm_merge'};
study = fullfile(root, 'study');
cxxflags = '-O2 -std=c++17 -ffp-contract=off';

for k = 1:numel(names)
  m = struct('name', names{k}, 'sources', {read_sources(fullfile(root, names{k}))});
  fprintf('build_vorn: %s\n', m.name);
  if is_octave
    old = getenv('CXXFLAGS');
    setenv('CXXFLAGS', cxxflags);
    [output, status] = mkoctfile('--mex', '-DVORN_OCTAVE=1', ['-I' engine], ['-I' platform], ...
                                 ['-I' study], ...
                                 '-pthread', '-o', fullfile(out_dir, [m.name '.mex']), ...
                                 m.sources{:});
    setenv('CXXFLAGS', old);
    if status ~= 0
      error('build_vorn:failed', 'build_vorn: compiling %s failed:\n%s', m.name, output);
    end
  else
    args = {'-largeArrayDims', '-outdir', out_dir, '-output', m.name, ...
            ['CXXFLAGS=$CXXFLAGS ' cxxflags], 'CXXOPTIMFLAGS=-O2 -DNDEBUG', ...
            ['-I' engine], ['-I' platform], ['-I' study]};
    if isunix && ~ismac
      map = fullfile(platform, 'mex_exports.map');
      args = [args, {['LINKEXPORT=-Wl,--version-script,"' map '"'], ...
                     ['LINKEXPORTVER=-Wl,--version-script,"' map '"'], ...
                     'LDFLAGS=$LDFLAGS -static-libstdc++ -static-libgcc'}]; %#ok<AGROW>
    end
    mex(args{:}, m.sources{:});
  end
  copyfile(fullfile(root, m.name, [m.name '.m']), fullfile(out_dir, [m.name '.m']));
end
copyfile(fullfile(root, 'vornperm', 'vorn_read_vest.m'), fullfile(out_dir, 'vorn_read_vest.m'));
fprintf('build_vorn: modules in %s\n', out_dir);
fprintf('build_vorn: addpath(''%s'')\n', out_dir);
if nargout > 0, varargout{1} = out_dir; end
end

function sources = read_sources(folder)
% The sources listed in folder/sources.txt: one path per line, relative to
% folder, '#' lines and blank lines skipped; a path ending in / stands for the
% sources of that folder's own sources.txt.
text = fileread(fullfile(folder, 'sources.txt'));
lines = strtrim(strsplit(text, {'\r\n', '\n'}));
sources = {};
for k = 1:numel(lines)
  line = lines{k};
  if isempty(line) || line(1) == '#', continue; end
  if line(end) == '/'
    sources = [sources, read_sources(fullfile(folder, line(1:end-1)))]; %#ok<AGROW>
  else
    sources{end+1} = fullfile(folder, line); %#ok<AGROW>
  end
end
end
